// The start step on the real engine: created, exited and paused instances
// reach "running" (a paused one only unpaused: no key wait, hook or quota);
// a start docker refuses is a CStartFailure carrying docker's text, also on
// the owner's stream; the key wait; a pre-start refusal starts nothing; the
// forwarding files read back from the instance; the start log consumed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "instances/Task.h"
#include "instances/lifecycle.h"
#include "sync/start.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

using rig::trimmed;

// Reads the instance's status through docker inspect; stderr is dropped, so an instance docker
// does not know gives an empty string after trimming.
std::string state_of(const std::string& name) {
  std::string out;
  rig::sh("docker inspect -f '{{.State.Status}}' " + name + " 2>/dev/null", &out);
  return trimmed(out);
}

// Each test makes real instances and runs Start with callbacks that only record what they receive,
// so the tests can check streams, failures, hook calls and quota calls afterwards.
class StartRig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    ASSERT_TRUE(wd_.ok());
    image_ = rig::get("OSTRID_TEST_IMAGE");
    // Replaces the quota setter with one that records its three arguments joined by spaces;
    // TearDown restores the empty setter so later tests do not inherit this one.
    set_start_quota_setter([this](const std::string& n, const std::string& p, const std::string& s) {
      quota_calls_.push_back(n + " " + p + " " + s);
    });
  }
  void TearDown() override { set_start_quota_setter({}); }

  // A fresh instance in `state` (created, exited or paused) running `cmd`.
  std::string make(const std::string& state, const std::string& cmd = "sleep 1000",
                   const std::string& labels = "") {
    const std::string name = guard_.instance_name();
    // The labels go before the image so docker reads them as create options; stop-timeout 1 keeps
    // the stop for "exited" near one second.
    rig::sh("docker create --name " + name + " --network none --stop-timeout 1 " + labels + " " + image_ + " " +
            cmd + " >/dev/null");
    // Both states pass through running first: docker pauses only a running instance, and "exited"
    // comes from stopping one.
    if (state == "exited" || state == "paused") {
      rig::sh("docker start " + name + " >/dev/null");
      if (state == "exited") rig::sh("docker stop -t 1 " + name + " >/dev/null");
      if (state == "paused") rig::sh("docker pause " + name + " >/dev/null");
    }
    // Checks the instance really is in the requested state before a test relies on it.
    EXPECT_EQ(state_of(name), state);
    return name;
  }

  // The key is non-empty so the key wait does not hold the start; the key-wait test clears it
  // itself.
  Container record(const std::string& name, const std::string& state) {
    Container c;
    c.name_ = name;
    c.status_ = state;
    c.base_image_ = image_;
    c.SSHpubkey_ = "ssh-ed25519 AAAAkey";
    return c;
  }

  // The default forwarder's path "/jupyter/abc/lab" is the one whose forward_id reads back as
  // "abc" in the forwarding test.
  ContainerResult start(const Container& c, ContainerResult prev = ContainerResult::done(),
                        Forwarder fwd = Forwarder{"fwd.example", 4242, "/jupyter/abc/lab", "secret-key"}) {
    stream_factory_f streams = [this](std::string name) -> stream_f {
      return [this, name](const std::string& piece, double) {
        // Every piece is stored under mu_ as "name|piece", which is the shape said() searches for.
        std::lock_guard<std::mutex> g(mu_);
        said_.push_back(name + "|" + piece);
        return true;
      };
    };
    auto diag = [this](const std::string& f) { return wd_.path() + "/" + f; };
    failure_reporter_f rep = [this](const std::string& name, const std::string& msg, ContainerResult r,
                                    CFailureType type) {
      failures_.push_back(name + "|" + msg);
      // The 3 passed here is the retries_left the refused-start test expects on its failure.
      return next_failure(r, type, 3, 50, 1, now_seconds());
    };
    pre_start_hook_f hook = [this](ContainerResult r, const Container& c, stream_factory_f) {
      hook_calls_.push_back(c.name_);
      // Returns done unless a test sets hook_answer_ to another state, in which case that answer
      // is passed through unchanged.
      return hook_answer_.state == ContainerResult::DONE ? ContainerResult::done() : hook_answer_;
      (void)r;
    };
    return Start(prev, c, c.name_, c.SSHpubkey_, fwd, streams, diag, rep, hook);
  }

  std::string said() {
    std::string all;
    for (auto& s : said_) all += s + "\n";
    return all;
  }

  rig::InTempDir wd_{"startrig"};
  rig::DockerGuard guard_;
  std::string image_;
  std::mutex mu_;
  std::vector<std::string> said_, failures_, hook_calls_, quota_calls_;
  ContainerResult hook_answer_ = ContainerResult::done();
};

TEST_F(StartRig, CreatedExitedAndPausedReachRunning) {
  // hook_calls_ is cleared per state because each start appends to it, and the paused case must
  // see none.
  for (const char* state : {"created", "exited", "paused"}) {
    SCOPED_TRACE(state);
    const std::string name = make(state);
    hook_calls_.clear();
    ContainerResult r = start(record(name, state));
    EXPECT_EQ(r.state, ContainerResult::DONE);
    EXPECT_EQ(state_of(name), "running");
    EXPECT_NE(said().find(name + "|success, running " + image_), std::string::npos);
    if (std::string(state) == "paused")
      EXPECT_TRUE(hook_calls_.empty()) << "an unpause runs no pre-start hook";
    else
      EXPECT_EQ(hook_calls_, std::vector<std::string>{name});
  }
  // Over all three states the setter never ran, because this engine sets no storage size.
  EXPECT_TRUE(quota_calls_.empty()) << "no storage size on this engine: no quota";
}

TEST_F(StartRig, ForwardingFilesReadBackAndPrivate) {
  const std::string name = make("created");
  ASSERT_EQ(start(record(name, "created")).state, ContainerResult::DONE);
  auto cat = [&](const std::string& f) {
    std::string out;
    rig::sh("docker exec " + name + " cat " + f, &out);
    return out;
  };
  EXPECT_EQ(cat("/etc/forward_id"), "abc");
  EXPECT_EQ(cat("/etc/forward_host"), "fwd.example");
  EXPECT_EQ(cat("/etc/forward_port"), "4242");
  EXPECT_EQ(cat("/etc/forward_key"), "secret-key");
  std::string mode;
  rig::sh("docker exec " + name + " stat -c %a /etc/forward_key", &mode);
  EXPECT_EQ(trimmed(mode), "600");
}

// A port of -1 is written out literally, and a path as short as "/x" yields an empty forward id.
TEST_F(StartRig, NoPortAndShortJupyterPath) {
  const std::string name = make("created");
  ASSERT_EQ(start(record(name, "created"), ContainerResult::done(), Forwarder{"h", -1, "/x", ""}).state,
            ContainerResult::DONE);
  std::string port, id;
  rig::sh("docker exec " + name + " cat /etc/forward_port", &port);
  rig::sh("docker exec " + name + " cat /etc/forward_id", &id);
  EXPECT_EQ(port, "-1");
  EXPECT_EQ(id, "");
}

TEST_F(StartRig, RefusedStartIsAStartFailureWithDockersText) {
  // The command names a program that does not exist, so the instance is created but docker refuses
  // to start it.
  const std::string name = make("created", "/no/such/program");
  rig::LogCapture logs;
  ContainerResult r = start(record(name, "created"));
  ASSERT_EQ(r.state, ContainerResult::FAILED);
  EXPECT_EQ(r.failure.type, CStartFailure);
  EXPECT_EQ(r.failure.retries_left, 3);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_NE(failures_[0].find("Error response from daemon"), std::string::npos) << failures_[0];
  EXPECT_NE(failures_[0].find("/no/such/program"), std::string::npos) << failures_[0];
  EXPECT_NE(said().find(name + "|Error response from daemon"), std::string::npos) << said();
  // The pre-start log line is expected even here, where the test wrote no start log.
  EXPECT_NE(logs.text().find("got log from pre-start hook: "), std::string::npos);
  EXPECT_EQ(said().find("success, running"), std::string::npos);
}

TEST_F(StartRig, PreStartRefusalStartsNothing) {
  const std::string name = make("exited");
  // The hook's failure carries 20 retries left, and Start returns it as is without touching the
  // instance.
  hook_answer_ = ContainerResult::failed({CStartFailure, 20, 1.0, 5});
  ContainerResult r = start(record(name, "exited"));
  EXPECT_EQ(r.state, ContainerResult::FAILED);
  EXPECT_EQ(r.failure.retries_left, 20);
  EXPECT_EQ(state_of(name), "exited");
}

TEST_F(StartRig, KeyWaitReturnsPendingWithoutStarting) {
  // The label is set on both the docker instance and the record, and the record's key is cleared,
  // so Start has no key to wait for.
  const std::string name = make("created", "sleep 1000", "--label tarn.vm.wait_ssh=y");
  Container c = record(name, "created");
  c.labels_["tarn.vm.wait_ssh"] = "y";
  c.SSHpubkey_ = "";
  const double before = now_seconds();
  ContainerResult r = start(c);
  ASSERT_EQ(r.state, ContainerResult::PENDING);
  EXPECT_GE(r.time, before);
  EXPECT_EQ(state_of(name), "created");
  EXPECT_TRUE(hook_calls_.empty());
  // Past the wait: the warning, then the start.
  r = start(c, ContainerResult::pending(before - kSshKeyWait - 1));
  EXPECT_EQ(r.state, ContainerResult::DONE);
  EXPECT_EQ(state_of(name), "running");
  EXPECT_NE(said().find(kKeyWaitGiveUpText), std::string::npos);
}

TEST_F(StartRig, StartLogIsLoggedAndConsumed) {
  const std::string name = make("created");
  std::string id;
  rig::sh("docker inspect -f '{{.Id}}' " + name, &id);
  id = trimmed(id);
  // docker gives a 64-character id; the start log is written by that id under a relative name, and
  // afterwards it must be gone.
  ASSERT_EQ(id.size(), 64u);
  rig::write_file(id + ".start.log", "hook said hello");
  rig::LogCapture logs;
  ASSERT_EQ(start(record(name, "created")).state, ContainerResult::DONE);
  EXPECT_NE(logs.text().find("got log from pre-start hook: hook said hello"), std::string::npos);
  EXPECT_EQ(::access((id + ".start.log").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace tarn
