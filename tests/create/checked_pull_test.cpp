// What a creation checks of its image: the digest of a pull, the id read
// right after it from the same reference, the docker create's image part,
// and the id kept while the creation runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "create/creation_images.h"
#include "foundation/proc_stat.h"
#include "sync/images.h"
#include "tests/create/create_support.h"

namespace {

using ::testing::HasSubstr;

const std::string kId = "sha256:" + std::string(64, 'c');

TEST(CheckedImage, DigestOfAPull) {
  const std::string d = "sha256:" + std::string(64, '1');
  struct Case {
    std::string out, digest;
  } cases[] = {
      {"1: Pulling from team/app\nDigest: " + d + "\nStatus: Downloaded newer image for r/team/app:1\n", d},
      {"Digest: " + d + "\r\nStatus: Image is up to date for r/team/app:1\n", d},
      {"Status: Downloaded newer image for r/team/app:1\n", ""},
      {"Digest: sha256:12\n", ""},
      {"Digest: " + d + "x\n", ""},
      {"x Digest: " + d + "\n", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(tarn::pull_digest(k.out), k.digest) << k.out;
}

// The id comes from one image inspect of the reference; with a digest, only
// an image that the pull fetched (one of its repository digests) is taken.
TEST(CheckedImage, IdOfTheReferenceRightAfterItsPull) {
  const std::string d = "sha256:" + std::string(64, '2');
  struct Case {
    const char* what;
    tarn::ExecOut answer;
    std::string digest;
    std::optional<std::string> id;
    std::string why;  // part of the reason when refused
  } cases[] = {
      {"fetched", {0, R"({"id":")" + kId + R"(","digests":["r/team/app@)" + d + R"("]})", ""}, d, kId, ""},
      {"no digest known", {0, R"({"id":")" + kId + R"(","digests":null})", ""}, "", kId, ""},
      {"tag moved", {0, R"({"id":")" + kId + R"(","digests":["r/team/app@sha256:)" + std::string(64, '3') + R"("]})", ""},
       d, std::nullopt, "no longer names the image its pull fetched"},
      {"committed image", {0, R"({"id":")" + kId + R"(","digests":[]})", ""}, d, std::nullopt, "no longer names"},
      {"digest without its @", {0, R"({"id":")" + kId + R"(","digests":["r/team/app)" + d + R"("]})", ""}, d,
       std::nullopt, "no longer names"},
      {"no id", {0, R"({"id":"sha256:12","digests":[]})", ""}, "", std::nullopt, "no image id"},
      {"not json", {0, "nope", ""}, "", std::nullopt, "gave no id"},
      {"gone", {1, "", "Error: No such image: r/team/app:1"}, d, std::nullopt, "No such image"},
  };
  tarn::Container c;
  c.name_ = "C.5";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    tarn::DockerContext ctx(c, {});
    std::vector<std::string> seen;
    std::string why;
    auto id = tarn::checked_image_id(ctx, c.name_, "r/team/app:1", k.digest, &why,
                                     [&](const std::vector<std::string>& argv) {
                                       seen = argv;
                                       return k.answer;
                                     });
    EXPECT_EQ(id, k.id) << why;
    if (!k.id) {
      EXPECT_THAT(why, HasSubstr(k.why));
    }
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.back(), "r/team/app:1");
    EXPECT_THAT(seen, ::testing::Contains("inspect"));
  }
  EXPECT_EQ(tarn::checked_image_args("r/team/app:1", kId),
            (std::vector<std::string>{"--label", "ostrid.image=r/team/app:1", "--pull=never", kId}));
}

// An id the creation checked keeps its image while the creation runs,
// whatever names it by then; the file counts only for this process.
TEST(CheckedImage, TheCheckedIdIsKeptWhileTheCreationRuns) {
  rig::TempDir root("checked-kept");
  const std::string dir = tarn::creation_images_dir(root.path);
  {
    tarn::CreationImages creating(dir, "C.77", {"r/team/app:1"});
    tarn::add_creation_image_id(dir, "C.77", kId);
    tarn::add_creation_image_id(dir, "C.77", "not-an-id");
    tarn::add_creation_image_id(dir, "C.78", "sha256:" + std::string(64, 'd'));  // no file of its own
    const auto kept = tarn::images_kept({}, "[]", dir);
    EXPECT_EQ(kept, std::set<std::string>{std::string(64, 'c')});
    EXPECT_EQ(rig::read_file(creating.path()), "boot " + tarn::boot_id() + "\nr/team/app:1\n" + kId + "\n");
  }
  EXPECT_TRUE(tarn::images_kept({}, "[]", dir).empty());
}

}  // namespace
