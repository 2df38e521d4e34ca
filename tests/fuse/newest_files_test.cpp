// The chooser of the files a cut may need: what it keeps is exactly the
// front of the cut's order over every file, in batches of a fixed size.
#include "fuse/newest_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn::file_entry;
using tarn::NewestFiles;

// Files with many equal times, offered in a random order.
std::vector<file_entry> random_files(unsigned seed, size_t count) {
  std::mt19937 random(seed);
  std::vector<file_entry> files;
  for (size_t i = 0; i < count; ++i)
    files.push_back({"d" + std::to_string(random() % 7) + "/f" + std::to_string(i), 4096 * (1 + random() % 50),
                     static_cast<time_t>(1000 + random() % 40)});
  return files;
}

std::vector<std::string> paths(const std::vector<file_entry>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.path);
  return names;
}

TEST(FuseNewestFiles, BatchesFollowTheCutOrderOfAllFilesWithoutGapsOrRepeats) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<file_entry> files = random_files(seed, 300);
    std::vector<file_entry> sorted = files;
    std::sort(sorted.begin(), sorted.end(), tarn::cut_before);
    for (size_t limit : {1u, 7u, 64u, 300u, 1000u}) {
      SCOPED_TRACE(limit);
      // Each walk offers every file again; the next batch starts after the
      // last file of the one before.
      std::vector<file_entry> seen;
      std::optional<file_entry> after;
      for (;;) {
        NewestFiles chooser(limit, after);
        for (const auto& f : files) chooser.offer(f.path.c_str(), f.bytes, f.mtime);
        const bool more = chooser.left_out();
        std::vector<file_entry> batch = chooser.take_in_cut_order();
        ASSERT_LE(batch.size(), limit);
        seen.insert(seen.end(), batch.begin(), batch.end());
        if (!more) break;
        ASSERT_FALSE(batch.empty());
        after = batch.back();
      }
      EXPECT_EQ(paths(seen), paths(sorted));
    }
  }
}

TEST(FuseNewestFiles, TheOrderIsTheNewestFirstThenThePath) {
  NewestFiles chooser(3);
  chooser.offer("b", 1, 10);
  chooser.offer("old", 1, 5);
  chooser.offer("a", 1, 10);
  chooser.offer("new", 1, 20);
  EXPECT_TRUE(chooser.left_out());
  const auto kept = chooser.take_in_cut_order();
  EXPECT_EQ(paths(kept), (std::vector<std::string>{"new", "a", "b"}));
  EXPECT_EQ(kept[0].bytes, 1u);
  EXPECT_EQ(kept[0].mtime, 20);
}

TEST(FuseNewestFiles, AChooserThatKeptEverythingLeftNothingOut) {
  NewestFiles chooser(4);
  chooser.offer("x", 1, 1);
  chooser.offer("y", 1, 2);
  EXPECT_FALSE(chooser.left_out());
  EXPECT_EQ(chooser.take_in_cut_order().size(), 2u);
}

}  // namespace
