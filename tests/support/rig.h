// Access to the test rig that scripts/rig.sh starts: the docker engine, the
// local registry and the test CA. The rig writes its facts as environment
// variables (OSTRID_*), which scripts/test.sh exports before ctest runs.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace rig {

// Value of a rig variable, or "" when it is not set.
std::string get(const char* name);

// True when the rig is up (OSTRID_RIG_DIR is set).
bool available();

// True when a missing rig must fail a test instead of skipping it: the test
// command sets OSTRID_REQUIRE_RIG=1, and CI always requires it.
bool required();

// A fresh directory of the test's own (mode 0700) under the rig's scratch
// root, or in /tmp without the rig, removed by the caller or left for the
// next run to clean. Empty, with the reason on standard error, when the
// scratch root or a directory on the way to it is a link, belongs to another
// account, or others can write it without the sticky bit.
std::string temp_dir(const std::string& tag);

// A unique instance number for "C.<n>" names: distinct across processes, so
// tests may run in parallel against one engine.
unsigned long unique_instance_number();

// A loopback TCP port that was free a moment ago.
int free_port();

// Runs a shell command in the test process, returns its exit status and puts
// its standard output in *out when given.
int sh(const std::string& cmd, std::string* out = nullptr);

// `s` without the line ends at its end (a command's one-line answer).
std::string trimmed(std::string s);

// The process ids of the calling thread's children, as the kernel lists them.
std::set<std::string> my_children();

// The CPUs the engine may use (`docker info`'s NCPU): docker refuses a
// --cpus above it, and an engine limited to some cores sees fewer than the
// machine has. The machine's count when the engine does not answer.
int engine_cpus();

// Sets an environment variable for the life of the object, then puts the old
// value (or its absence) back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Points docker clients of this process at a socket where no engine listens
// under `dir`: the process sees an engine without instances, whatever other
// tests run on the rig's engine meanwhile.
class NoEngine : public ScopedEnv {
 public:
  explicit NoEngine(const std::string& dir) : ScopedEnv("DOCKER_HOST", "unix://" + dir + "/no-engine.sock") {}
};

}  // namespace rig

// Skips a test that needs the rig when none is up, or fails it when the rig is
// required (in CI nothing may be skipped).
#define REQUIRE_RIG()                                                          \
  do {                                                                         \
    if (!rig::available()) {                                                   \
      if (rig::required()) FAIL() << "test rig required but not running";     \
      GTEST_SKIP() << "no test rig (run scripts/test.sh)";                     \
    }                                                                          \
  } while (0)
