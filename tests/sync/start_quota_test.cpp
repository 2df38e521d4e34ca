// The start step's size rule for the image's volumes, against a docker
// stand-in on the PATH (this engine cannot hold a writable layer to a size):
// an instance with a size whose anonymous volumes cannot join the writable
// layer's project is not started, with the reason on the owner's stream;
// without a size or without volumes it starts as before.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "instances/Task.h"
#include "sync/start.h"
#include "tests/support/path_front.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

TEST(StartQuota, VolumesThatCannotBeHeldKeepTheInstanceStopped) {
  rig::TempDir dir("startquota");
  ASSERT_EQ(rig::sh("mkdir -p " + dir.path + "/bin " + dir.path + "/overlay2/l/diff"), 0);
  // Answers inspect with the object the test wrote, records every call.
  rig::write_file(dir.path + "/bin/docker", "#!/bin/sh\necho \"$@\" >> " + dir.path +
                                                "/calls\ncase \"$1\" in inspect) cat " + dir.path +
                                                "/inspect.json ;; esac\nexit 0\n");
  ASSERT_EQ(::chmod((dir.path + "/bin/docker").c_str(), 0755), 0);
  rig::PathFront front(dir.path + "/bin");
  set_start_quota_setter([](const std::string&, const std::string&, const std::string&) {});
  const std::string hex(64, 'd');
  const nlohmann::json volume = {{"Type", "volume"},
                                 {"Name", hex},
                                 {"Source", "/var/lib/docker/volumes/" + hex + "/_data"},
                                 {"Destination", "/d"}};
  const struct {
    const char* what;
    std::string size;
    nlohmann::json mounts;
    bool started;
  } cases[] = {
      {"size and a volume", "5G", nlohmann::json::array({volume}), false},
      {"size, no volume", "5G", nlohmann::json::array(), true},
      {"a volume, no size", "", nlohmann::json::array({volume}), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    nlohmann::json obj = {{"GraphDriver", {{"Data", {{"UpperDir", dir.path + "/overlay2/l/diff"}}}}},
                          {"Mounts", k.mounts}};
    if (!k.size.empty()) obj["HostConfig"] = {{"StorageOpt", {{"size", k.size}}}};
    rig::write_file(dir.path + "/inspect.json", nlohmann::json::array({obj}).dump());
    rig::write_file(dir.path + "/calls", "");
    Container c;
    c.name_ = "C.4711";
    c.status_ = "exited";
    std::string said;
    std::vector<std::string> failures;
    stream_factory_f streams = [&said](std::string) -> stream_f {
      return [&said](const std::string& piece, double) {
        said += piece;
        return true;
      };
    };
    failure_reporter_f report = [&failures](const std::string& n, const std::string& msg, ContainerResult r,
                                            CFailureType type) {
      failures.push_back(n + "|" + msg);
      return next_failure(r, type, 3, 50, 1, now_seconds());
    };
    auto diag = [&dir](const std::string& f) { return dir.path + "/" + f; };
    ContainerResult r = Start(ContainerResult::done(), c, c.name_, "", Forwarder{"h", 1, "/x", ""}, streams, diag,
                              report, nullptr);
    const bool started = rig::read_file(dir.path + "/calls").find("start C.4711") != std::string::npos;
    EXPECT_EQ(started, k.started);
    if (k.started) {
      EXPECT_EQ(r.state, ContainerResult::DONE) << said;
      continue;
    }
    EXPECT_EQ(r.state, ContainerResult::FAILED);
    EXPECT_EQ(r.failure.type, CStartFailure);
    const std::string reason = "Error: the image's volumes cannot be held to the instance's size: ";
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("C.4711|" + reason, 0), 0u) << failures[0];
    EXPECT_NE(said.find(reason), std::string::npos) << said;
  }
  set_start_quota_setter({});
}

}  // namespace
}  // namespace tarn
