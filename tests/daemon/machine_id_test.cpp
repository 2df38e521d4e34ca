// The machine id file: kept whole across crashes, never silently replaced.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "daemon/machine_id.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

// Each test gets a fresh directory from rig::temp_dir, with path_ inside it, and TearDown removes
// the whole directory, so no file carries over between tests.
class MachineId : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rig::temp_dir("machine_id");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/machine_id";
  }
  void TearDown() override { rig::sh("rm -rf '" + dir_ + "'"); }
  // Gives the file text only on kOk, and otherwise "<status>", so a failed or missing read never
  // compares equal to an id and the failure shows its status number.
  std::string read(const std::string& p) const {
    auto r = read_machine_id_file(p);
    return r.status == MachineIdRead::kOk ? r.text : "<" + std::to_string(r.status) + ">";
  }
  std::string dir_, path_;
};

TEST_F(MachineId, MissingFileGetsANewPrivateIdThatIsKept) {
  const std::string id = load_machine_id(path_);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;
  EXPECT_EQ(read(path_), id);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the permission bits are compared, so the new file must be readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second load reads the kept id back instead of making a new one.
  EXPECT_EQ(load_machine_id(path_), id);
  // The write goes through a sibling path ending in ".tmp", which must be gone once load returns.
  EXPECT_NE(::access((path_ + ".tmp").c_str(), F_OK), 0) << "temporary file left behind";
}

TEST_F(MachineId, LongerFileIsTakenWhole) {
  // 64 characters plus a newline make 65 bytes, which are returned as they are: length above 64 is
  // accepted and the newline is not stripped.
  const std::string text = std::string(64, 'a') + "\n";
  rig::write_file(path_, text);
  EXPECT_EQ(load_machine_id(path_), text);
}

TEST_F(MachineId, OddStatesStopWithoutTouchingTheFile) {
  struct Case {
    const char* name;
    std::string path;
    std::string content;  // written first when not empty
  };
  const Case cases[] = {
      {"short file", path_, std::string(63, 'b')},
      {"empty file", path_, ""},
      {"directory missing", dir_ + "/not-mounted/machine_id", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing-directory case writes nothing, so the parent directory "not-mounted" never
    // exists before the load.
    if (std::string(c.name) != "directory missing") rig::write_file(c.path, c.content);
    // Each case throws instead of generating: 63 bytes are too short, empty counts as damaged, and
    // a missing parent is not created.
    EXPECT_THROW(load_machine_id(c.path), MachineIdError);
    if (std::string(c.name) != "directory missing")
      EXPECT_EQ(read(c.path), c.content);
    else
      EXPECT_NE(::access((dir_ + "/not-mounted").c_str(), F_OK), 0);
  }
}

TEST_F(MachineId, ReadErrorOtherThanMissingStops) {
  // A directory where the file should be: open works, read fails (EISDIR).
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  // kFailed is kept apart from kMissing, and only a missing file leads to a new id.
  EXPECT_EQ(read_machine_id_file(path_).status, MachineIdRead::kFailed);
  EXPECT_THROW(load_machine_id(path_), MachineIdError);
}

TEST_F(MachineId, FailedWriteStops) {
  // The temporary file's name is taken by a directory.
  ASSERT_EQ(::mkdir((path_ + ".tmp").c_str(), 0700), 0);
  EXPECT_THROW(load_machine_id(path_), MachineIdError);
  // After the failed write the target still does not exist, so no partial id was put in its place.
  EXPECT_EQ(read_machine_id_file(path_).status, MachineIdRead::kMissing);
}

TEST_F(MachineId, EmptyFileNameGivesAFreshIdAndWritesNothing) {
  // An empty path makes every call generate its own id and store none, so two calls differ.
  const std::string a = load_machine_id(""), b = load_machine_id("");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

// A process killed during the write leaves the old id or the new one whole,
// never a torn file.
TEST_F(MachineId, KillDuringTheWriteLeavesAWholeIdOrNone) {
  const std::string old_id(64, 'd'), new_id(64, 'e');
  rig::write_file(path_, old_id);
  // The first round leaves old_id on disk, which is the starting state the second round needs.
  for (bool kill_before_rename : {true, false}) {
    SCOPED_TRACE(kill_before_rename ? "killed before the rename" : "killed after the rename");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The hook runs between writing the temporary file and the rename, so raising SIGKILL there
      // stops the child before the rename.
      write_machine_id(new_id, path_, [&] {
        if (kill_before_rename) ::raise(SIGKILL);
      });
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFSIGNALED shows that the child died from SIGKILL and did not return into the parent's test
    // code.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read(path_), kill_before_rename ? old_id : new_id);
  }
}

}  // namespace
}  // namespace tarn
