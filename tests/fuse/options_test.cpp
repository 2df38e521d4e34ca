// Command line, start-up lines, statuses and the mount as others see it.
#include <sys/statvfs.h>

#include "instances/volumes.h"
#include "tests/fuse/fuse_fixture.h"

namespace {

// The usage text with "{}" standing for the program's path; the cases that end with it compare the
// whole of standard error to it.
const std::string usage = "Usage: {} [--mountpoint_root=PATH] [--quota=VAL] -- [FUSE options]\n";

// Only the first "{}" is replaced, by the path program_path gives, so the expected text names the
// program exactly as it was run.
std::string usage_of(const std::string& program) {
  std::string text = usage;
  text.replace(text.find("{}"), 2, program);
  return text;
}

// One refused command line: expected_err must appear somewhere in standard error, and with
// exact_usage_end set it must also be all of it.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::string expected_err;  // must appear in standard error
  bool exact_usage_end;      // the short usage text ends standard error
};

TEST(FuseOptions, RefusedCommandLinesEndWithStatusOneAndTheirText) {
  REQUIRE_FUSE();
  rig::TempDir dirs("fuse-opt");
  const std::string program = fusetest::program_path("tarn_fuse");
  // No case is expected to mount, so the same directory serves every case and is checked after
  // each one to be still unmounted.
  const std::string mnt = dirs.path;  // never mounted: every case ends first
  // A slash and 4095 letters, 4096 characters in all; the last case adds "/c" to it so the root
  // grows past that length too.
  const std::string long_root_path = "/" + std::string(4095, 'b');
  const std::vector<OptionCase> cases = {
      {"missing root", {"--quota=1", "--", mnt}, usage_of(program), true},
      {"missing quota", {"--mountpoint_root", "/tmp", "--", mnt}, usage_of(program), true},
      {"quota 0", {"-m", "/tmp", "-q", "0", "--", mnt}, usage_of(program), true},
      {"trailing letters", {"-m", "/tmp", "--quota=5x", "--", mnt}, "Invalid --quota value: 5x\n", false},
      {"negative", {"-m", "/tmp", "--quota=-1", "--", mnt}, "Invalid --quota value: -1\n", false},
      {"2^31", {"-m", "/tmp", "--quota", "2147483648", "--", mnt}, "Invalid --quota value: 2147483648\n", false},
      {"empty quota", {"-m", "/tmp", "--quota=", "--", mnt}, "Invalid --quota value: \n", false},
      {"-o before --", {"-m", "/tmp", "-q", "1", "-o", "allow_other", "--", mnt},
       usage_of(program) + "FUSE options must come last!", false},
      {"4096 characters without /", {"--mountpoint_root=" + long_root_path, "-q", "1", "--", mnt},
       "mountpoint_root must be a valid path!", false},
      {"4097 characters", {"--mountpoint_root=" + long_root_path + "/c", "-q", "1", "--", mnt},
       "mountpoint_root must be a valid path!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = fusetest::run_to_end("tarn_fuse", c.args);
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find(c.expected_err), std::string::npos) << f.err;
    // Only the bare usage cases compare exactly; the others let the program write more around the
    // expected text.
    if (c.exact_usage_end) {
      EXPECT_EQ(f.err, c.expected_err);
    }
    // Refusals write only to standard error.
    EXPECT_EQ(f.out, "");
    EXPECT_FALSE(fusetest::is_mounted(mnt));
  }
}

TEST(FuseOptions, StartLinesNameTheRootWithOneSlashAndTheMountIsATarnFuseMount) {
  REQUIRE_FUSE();
  // The root is given with and without a trailing slash, and the start line must show it with
  // exactly one slash at its end either way.
  for (const std::string suffix : {"", "/"}) {
    rig::TempDir backing("fuse-b"), mnt("fuse-m");
    fusetest::Mount m(backing.path, mnt.path, 3, {}, "tarn_fuse", backing.path + suffix);
    ASSERT_TRUE(m.mounted()) << m.err();
    EXPECT_EQ(m.out(),
              "Starting properly buffered FUSE filesystem\nRoot: " + backing.path +
                  "/\nQuota: 3 GB\nBuffer size: 4096 kilobytes per file, Max files: 5\nUsed space: 0 MiB");
    EXPECT_TRUE(fusetest::is_mounted(mnt.path, "fuse.tarn_fuse"));
    EXPECT_TRUE(tarn::is_mount_tarn_fuse(mnt.path));
    struct statvfs sv;
    ASSERT_EQ(statvfs(mnt.path.c_str(), &sv), 0);
    // The size statvfs reports is the quota itself: 3 << 30 = 3221225472 bytes.
    EXPECT_EQ(static_cast<unsigned long long>(sv.f_blocks) * sv.f_frsize, 3ULL << 30);
    EXPECT_EQ(m.stop(), 0) << m.err();
    EXPECT_FALSE(fusetest::is_mounted(mnt.path));
  }
}

TEST(FuseOptions, AQuotaOverTheMaximumWarnsAndMountsWithThatQuota) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  // 9000000 GiB is over the 8388607 GiB the warning names, yet the program keeps it: 9000000 << 30
  // still fits in an unsigned long long.
  fusetest::Mount m(backing.path, mnt.path, 9000000);
  ASSERT_TRUE(m.mounted()) << m.err();
  EXPECT_NE(m.err().find("Current max quota is 8388607 GiB"), std::string::npos) << m.err();
  EXPECT_NE(m.out().find("Quota: 9000000 GB\n"), std::string::npos);
  struct statvfs sv;
  ASSERT_EQ(statvfs(mnt.path.c_str(), &sv), 0);
  EXPECT_EQ(static_cast<unsigned long long>(sv.f_blocks) * sv.f_frsize, 9000000ULL << 30);
  EXPECT_EQ(m.stop(), 0);
}

TEST(FuseOptions, UsedSpaceAtStartCountsTheBackingTree) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  // 5 << 20 = 5242880 bytes allocated at once, which the start line reports as 5 MiB.
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/f", 5 << 20, time(nullptr)));
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  EXPECT_NE(m.out().find("Used space: 5 MiB"), std::string::npos) << m.out();
  struct statvfs sv;
  ASSERT_EQ(statvfs(mnt.path.c_str(), &sv), 0);
  // Used is the blocks statvfs reports as taken, in f_frsize units, turned into bytes.
  const unsigned long long used = (sv.f_blocks - sv.f_bfree) * sv.f_frsize;
  // Its blocks and the inodes of the file and the directory, in whole
  // blocks of the figure.
  EXPECT_EQ(used, (fusetest::charged_bytes(backing.path) + sv.f_frsize - 1) / sv.f_frsize * sv.f_frsize);
}

}  // namespace
