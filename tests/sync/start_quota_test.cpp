// The start step's size rule for the image's volumes, against a docker
// stand-in on the PATH (this engine cannot hold a writable layer to a size):
// an instance with a size whose anonymous volumes cannot join the writable
// layer's project is not started, with the reason on the owner's stream;
// without a size or without volumes it starts as before; and the volumes
// are walked by one start at a time, only while the instance does not run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "instances/Task.h"
#include "sync/start.h"
#include "tests/support/path_front.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

const nlohmann::json kStopped = {{"Running", false}, {"Paused", false}, {"Restarting", false}, {"Status", "exited"}};

// A docker on the PATH that answers inspect with dir/inspect.json, makes
// that answer dir/running.json at a start, and records every call.
void docker_standin(const std::string& dir) {
  ASSERT_EQ(rig::sh("mkdir -p " + dir + "/bin " + dir + "/overlay2/l/diff"), 0);
  rig::write_file(dir + "/bin/docker", "#!/bin/sh\necho \"$@\" >> " + dir + "/calls\ncase \"$1\" in inspect) cat " +
                                           dir + "/inspect.json ;; start) cp " + dir + "/running.json " + dir +
                                           "/inspect.json ;; esac\nexit 0\n");
  ASSERT_EQ(::chmod((dir + "/bin/docker").c_str(), 0755), 0);
}

nlohmann::json inspect_object(const std::string& dir, const std::string& size, const nlohmann::json& mounts,
                              const nlohmann::json& state) {
  nlohmann::json obj = {{"GraphDriver", {{"Data", {{"UpperDir", dir + "/overlay2/l/diff"}}}}},
                        {"Mounts", mounts},
                        {"State", state}};
  if (!size.empty()) obj["HostConfig"] = {{"StorageOpt", {{"size", size}}}};
  return nlohmann::json::array({obj});
}

nlohmann::json anonymous_volume() {
  const std::string hex(64, 'd');
  return {{"Type", "volume"}, {"Name", hex}, {"Source", "/var/lib/docker/volumes/" + hex + "/_data"}, {"Destination", "/d"}};
}

// The owner's stream, the failures reported and the diagnostic directory of
// one start step as the diff pass hands them over.
struct StartRun {
  explicit StartRun(const std::string& dir) : dir_(dir) {}
  ContainerResult run(const Container& c, pre_start_hook_f hook = nullptr) {
    stream_factory_f streams = [this](std::string) -> stream_f {
      return [this](const std::string& piece, double) {
        said += piece;
        return true;
      };
    };
    failure_reporter_f report = [this](const std::string& n, const std::string& msg, ContainerResult r,
                                       CFailureType type) {
      failures.push_back(n + "|" + msg);
      return next_failure(r, type, 3, 50, 1, now_seconds());
    };
    auto diag = [this](const std::string& f) { return dir_ + "/" + f; };
    return Start(ContainerResult::done(), c, c.name_, "", Forwarder{"h", 1, "/x", ""}, streams, diag, report, hook);
  }
  std::string dir_, said;
  std::vector<std::string> failures;
};

Container stopped_instance(const std::string& name) {
  Container c;
  c.name_ = name;
  c.status_ = "exited";
  return c;
}

TEST(StartQuota, VolumesThatCannotBeHeldKeepTheInstanceStopped) {
  rig::TempDir dir("startquota");
  docker_standin(dir.path);
  rig::PathFront front(dir.path + "/bin");
  set_start_quota_setter([](const std::string&, const std::string&, const std::string&) {});
  const struct {
    const char* what;
    std::string size;
    nlohmann::json mounts;
    nlohmann::json state;
    bool started;
    std::string why;
  } cases[] = {
      {"size and a volume", "5G", nlohmann::json::array({anonymous_volume()}), kStopped, false, ""},
      {"size, a volume, no state", "5G", nlohmann::json::array({anonymous_volume()}), nullptr, false,
       "docker does not tell whether the instance runs"},
      {"size, no volume", "5G", nlohmann::json::array(), kStopped, true, ""},
      {"a volume, no size", "", nlohmann::json::array({anonymous_volume()}), kStopped, true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    rig::write_file(dir.path + "/inspect.json", inspect_object(dir.path, k.size, k.mounts, k.state).dump());
    rig::write_file(dir.path + "/running.json", inspect_object(dir.path, k.size, k.mounts, kStopped).dump());
    rig::write_file(dir.path + "/calls", "");
    StartRun s(dir.path);
    ContainerResult r = s.run(stopped_instance("C.4711"));
    const bool started = rig::read_file(dir.path + "/calls").find("start C.4711") != std::string::npos;
    EXPECT_EQ(started, k.started);
    if (k.started) {
      EXPECT_EQ(r.state, ContainerResult::DONE) << s.said;
      continue;
    }
    EXPECT_EQ(r.state, ContainerResult::FAILED);
    EXPECT_EQ(r.failure.type, CStartFailure);
    const std::string reason = "Error: the image's volumes cannot be held to the instance's size: " + k.why;
    ASSERT_EQ(s.failures.size(), 1u);
    EXPECT_EQ(s.failures[0].rfind("C.4711|" + reason, 0), 0u) << s.failures[0];
    EXPECT_NE(s.said.find(reason), std::string::npos) << s.said;
  }
  set_start_quota_setter({});
}

// The command manager starts a second run of a start 10 s after the first,
// which may still walk the volumes and then starts the instance. The two
// never both walk: the second waits for the first's lock, then finds the
// instance running and walks nothing, and a start of an instance that runs
// already walks nothing either. The walk here records itself and holds on
// while the test says so.
TEST(StartQuota, OverlappingStartsWalkOnce) {
  rig::TempDir dir("startlock");
  docker_standin(dir.path);
  rig::PathFront front(dir.path + "/bin");
  set_start_quota_setter([](const std::string&, const std::string&, const std::string&) {});
  struct Reset {
    ~Reset() {
      set_start_volume_holder({});
      set_start_quota_setter({});
    }
  } reset;
  const std::string walks = dir.path + "/walks", hold = dir.path + "/hold", reached = dir.path + "/reached";
  set_start_volume_holder([&](const std::string&, const std::vector<std::string>&) {
    const int fd = ::open(walks.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0 && ::write(fd, "walk\n", 5) != 5) ::perror("walks");
    if (fd >= 0) ::close(fd);
    for (int i = 0; i < 2000 && ::access(hold.c_str(), F_OK) == 0; ++i) ::usleep(10000);
    return std::optional<std::string>();
  });
  const auto mounts = nlohmann::json::array({anonymous_volume()});
  nlohmann::json running = kStopped;
  running["Running"] = true;
  running["Status"] = "running";
  rig::write_file(dir.path + "/running.json", inspect_object(dir.path, "5G", mounts, running).dump());
  // A start in a child of its own, as the manager runs it; its result state
  // is the child's exit status.
  auto start_in_child = [&](bool signal) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      StartRun s(dir.path);
      pre_start_hook_f hook = [&](ContainerResult, const Container&, stream_factory_f) {
        if (signal) rig::write_file(reached, "1");
        return ContainerResult::done();
      };
      ::_exit(s.run(stopped_instance("C.4712"), hook).state);
    }
    return pid;
  };
  auto exit_of = [](pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto wait_for = [](const std::string& path) {
    for (int i = 0; i < 2000 && rig::read_file(path).empty(); ++i) ::usleep(10000);
    return !rig::read_file(path).empty();
  };

  rig::write_file(dir.path + "/inspect.json", inspect_object(dir.path, "5G", mounts, kStopped).dump());
  rig::write_file(hold, "1");
  const pid_t first = start_in_child(false);
  ASSERT_TRUE(wait_for(walks)) << "the first start did not walk";
  const pid_t second = start_in_child(true);
  ASSERT_TRUE(wait_for(reached));
  ::usleep(300000);  // the second start is at the lock by now
  ::unlink(hold.c_str());
  EXPECT_EQ(exit_of(first), ContainerResult::DONE);
  EXPECT_EQ(exit_of(second), ContainerResult::DONE);
  EXPECT_EQ(rig::read_file(walks), "walk\n");

  // Running already: nothing walked, nothing set up.
  rig::write_file(walks, "");
  EXPECT_EQ(exit_of(start_in_child(false)), ContainerResult::DONE);
  EXPECT_EQ(rig::read_file(walks), "");
}

}  // namespace
}  // namespace tarn
