// The images of creations in progress: the file an attempt writes and
// removes, and which files the image passes believe (only those of this boot
// whose process still runs with the start time the file names, and not older
// than the creation's time-out); the others are removed as they are read.
#include "create/creation_images.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "foundation/proc_stat.h"
#include "tests/support/scratch.h"

namespace {

using S = std::set<std::string>;
constexpr std::chrono::seconds kBound{5000};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

TEST(CreationImages, NamedWhileTheAttemptRunsGoneAfter) {
  rig::TempDir root("creation-images");
  const std::string dir = tarn::creation_images_dir(root.path);
  EXPECT_EQ(dir, root.path + "/creating");
  {
    tarn::CreationImages a(dir, "C.41", {"registry.example:5000/a/b:1", "registry.example_5000/a/b_1/ssh"});
    tarn::CreationImages b(dir, "C.42", {"busybox", "not a reference;rm"});
    ASSERT_FALSE(a.path().empty());
    auto self = tarn::read_proc_stat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(a.path(), dir + "/C.41-" + std::to_string(::getpid()) + "-" + std::to_string(self->start_ticks));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(tarn::images_of_creations(dir, kBound),
              (S{"registry.example:5000/a/b:1", "registry.example_5000/a/b_1/ssh", "busybox"}));
  }
  EXPECT_TRUE(tarn::images_of_creations(dir, kBound).empty());
  EXPECT_TRUE(entries(dir).empty());
}

TEST(CreationImages, NoInstanceNameNoFile) {
  rig::TempDir root("creation-images-name");
  tarn::CreationImages a(root.path + "/creating", "C.1/../x", {"busybox"});
  EXPECT_EQ(a.path(), "");
  EXPECT_TRUE(tarn::images_of_creations(root.path + "/creating", kBound).empty());
}

TEST(CreationImages, FilesThatNoLongerCountAreDroppedOthersLeftAlone) {
  rig::TempDir root("creation-images-stale");
  const std::string dir = root.path + "/creating";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto self = tarn::read_proc_stat(::getpid());
  ASSERT_TRUE(self);
  const std::string me = std::to_string(::getpid());

  // A process that has ended: the attempt of a daemon killed mid-creation.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  auto gone_stat = tarn::read_proc_stat(gone);
  ASSERT_TRUE(gone_stat);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  struct Entry {
    std::string name;
    bool counts;
    bool stays;
  } cases[] = {
      {"C.1-" + me + "-" + std::to_string(self->start_ticks), true, true},
      {"C.2-" + std::to_string(gone) + "-" + std::to_string(gone_stat->start_ticks), false, false},
      // The number is ours, the start time another's: a pid taken over.
      {"C.3-" + me + "-" + std::to_string(self->start_ticks + 1), false, false},
      // Not a name of ours: neither read nor removed.
      {"C.4-" + me, false, true},
      {"notes", false, true},
  };
  const std::string boot = "boot " + tarn::boot_id() + "\n";
  ASSERT_NE(tarn::boot_id(), "");
  for (const auto& e : cases) rig::write_file(dir + "/" + e.name, boot + "image-" + e.name.substr(2, 1) + ":1\n");
  // Written longer ago than the creation's time-out, by this very process.
  const std::string old = "C.5-" + me + "-" + std::to_string(self->start_ticks);
  rig::write_file(dir + "/" + old, boot + "image-5:1\n");
  // This process by number and start time, in another boot (where they named
  // another process), or in a boot nobody wrote down.
  std::string other_boot = tarn::boot_id();
  other_boot[0] = other_boot[0] == '0' ? '1' : '0';
  const std::string other = "C.6-" + me + "-" + std::to_string(self->start_ticks);
  rig::write_file(dir + "/" + other, "boot " + other_boot + "\nimage-6:1\n");
  const std::string unknown = "C.7-" + me + "-" + std::to_string(self->start_ticks);
  rig::write_file(dir + "/" + unknown, "image-7:1\n");
  std::set<std::string> in_progress;
  for (const auto& p : tarn::creations_in_progress(dir)) in_progress.insert(p.instance);
  EXPECT_EQ(in_progress, (S{"C.1", "C.5"})) << "a record of another boot counts as a creation in progress";
  struct timeval past[2] = {{::time(nullptr) - 6000, 0}, {::time(nullptr) - 6000, 0}};
  ASSERT_EQ(::utimes((dir + "/" + old).c_str(), past), 0);

  EXPECT_EQ(tarn::images_of_creations(dir, kBound), S{"image-1:1"});
  std::set<std::string> left;
  for (const auto& n : entries(dir)) left.insert(n);
  for (const auto& e : cases) EXPECT_EQ(left.count(e.name), e.stays ? 1u : 0u) << e.name;
  EXPECT_EQ(left.count(old), 0u);
  EXPECT_EQ(left.count(other), 0u);
  EXPECT_EQ(left.count(unknown), 0u);
}

}  // namespace
