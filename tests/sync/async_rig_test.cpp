// The command manager against the rig: Stop tasks through the real docker
// engine (a running instance ends "exited"; a missing one walks its retry
// schedule and is reported once more after its last retry time plus 600 s),
// and a "ContainerList" whose diff reaches the failure reporter while the
// controller link is live.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "create/OstridCreate.h"
#include "daemon/Ostrid.h"
#include "daemon/dispatch.h"
#include "foundation/delimiter.h"
#include "instances/lifecycle.h"
#include "sync/ContainerAsyncMgr.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/controller_standin.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/ignore_sigchld.h"
#include "tests/support/rig.h"
#include "tests/support/test_clock.h"
#include "tests/support/web_standin.h"
#include "tests/sync/async_support.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using namespace asynctest;

// Every test clock in this file starts here, so expected retry times can be compared exactly
// against sums of delays.
constexpr double T0 = 1'800'000'000.0;

// The creation context the instance diff builds, bound to the daemon.
OstridCreate record_of(Ostrid& o) {
  // The lambdas capture the daemon by reference, so the daemon must outlive this record and every
  // reporter built from it.
  return OstridCreate(
      o.conf_, o.machine_id_, o.gpu_, [&o](std::string name) { return o.get_stream_f(name); },
      [&o](std::string method, const json& body, std::string path) {
        return o.send_to_webserver(method, body, path);
      },
      o.diag_dir_);
}

// The failure reporter of the derived tasks: the record's schedule with
// (false, 3, 50, 1).
failure_reporter_f reporter_of(const OstridCreate& rec) {
  // Captures the record by value so the reporter can outlive the caller's local; the schedule
  // arguments are fixed here, and the tests below expect delays 50, 70, 98, 137.2 with retries
  // left 3, 2, 1, 0.
  return [rec](const std::string& name, const std::string& message, ContainerResult r, CFailureType type) {
    return rec.fail_next_(name, message, r, type, false, 3, 50, 1);
  };
}

Task stop_task(const std::string& name, std::optional<failure_reporter_f> reporter = std::nullopt) {
  Task t;
  t.name_ = name;
  // The manager passes each run the result collected from the previous one, so a retry sees the
  // earlier failure.
  t.step_ = [name](ContainerResult prev) { return tarn::Stop(prev, name); };
  t.cmd_ = Command::Stop;
  t.reporter_ = std::move(reporter);
  return t;
}

// Only valid once the entry's outcome has been collected: at() throws for a missing entry and
// std::get throws while the entry still holds a running child's handle.
ContainerResult stored(const ContainerAsyncMgr& m, const std::string& name) {
  const auto& e = m.m_.at({name, Command::Stop});
  return std::get<ContainerResult>(e->outcome_);
}

class AsyncMgrRig : public ::testing::Test {
 protected:
  // The failure route answers 200 so the reporter's POST succeeds and can be counted, and the
  // extra logs directory must exist before any step writes there.
  void SetUp() override {
    REQUIRE_RIG();
    image_ = rig::get("OSTRID_TEST_IMAGE");
    ASSERT_FALSE(image_.empty());
    d_ = std::make_unique<testing::DaemonDirs>("asyncrig");
    web_ = std::make_unique<::standin::WebStandin>(d_->dir);
    web_->set_route("POST /api/v0/daemon/failure/", {{"status", 200}});
    rig::sh("mkdir -p '" + d_->work + "/instance_extra_logs'");
  }
  std::unique_ptr<Ostrid> daemon() {
    auto o = std::make_unique<Ostrid>(d_->conf(), false, d_->seams());
    o->webserver_base_ = web_->base_url();
    o->machine_id_ = std::string(64, 'e');
    return o;
  }

  // Held for the whole test so manager children are reaped as the daemon's are.
  IgnoreSigchld disposition_;
  std::string image_;
  std::unique_ptr<testing::DaemonDirs> d_;
  std::unique_ptr<::standin::WebStandin> web_;
};

TEST_F(AsyncMgrRig, StopOfARunningInstanceEndsExited) {
  rig::SleepingInstance inst(image_, "--stop-timeout 1 --network none");
  ASSERT_EQ(inst.status(), "running");
  rig::TestClock clock(T0);
  ContainerAsyncMgr m;
  // The first call forks the Stop child; status 0 means nothing to wait for yet.
  EXPECT_EQ(m.create_task(stop_task(inst.name)).status, 0u);
  ASSERT_TRUE(await_delivered(m, inst.name, Command::Stop, 60000));
  clock.advance(1);
  // The done result is collected and the step runs again with it.
  EXPECT_EQ(m.create_task(stop_task(inst.name)).status, 0u);
  EXPECT_EQ(inst.status(), "exited");
  ASSERT_TRUE(await_delivered(m, inst.name, Command::Stop, 60000));
  clock.advance(1);
  // Stopping a stopped instance is done too (a failure would wait: status 3).
  EXPECT_EQ(m.create_task(stop_task(inst.name)).status, 0u);
  // The third task's child is still running, so it is killed to keep it from outliving the test.
  kill_group(child_of(m, inst.name, Command::Stop));
}

TEST_F(AsyncMgrRig, StopOfAMissingInstanceWalksItsRetriesAndIsRemindedOnce) {
  rig::DockerGuard guard;
  const std::string name = guard.instance_name();  // never created
  auto o = daemon();
  OstridCreate rec = record_of(*o);
  rig::TestClock clock(T0);
  ContainerAsyncMgr m;
  Task t = stop_task(name, reporter_of(rec));

  // The first attempt starts at T0, which is the base of the first expected next_retry_time.
  ASSERT_EQ(m.create_task(t).status, 0u);
  const std::vector<std::pair<int, double>> schedule = {{3, 50}, {2, 70}, {1, 98}, {0, 137.2}};
  double started = T0;
  for (size_t i = 0; i < schedule.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(await_delivered(m, name, Command::Stop, 60000));
    // The child has ended; the next call collects its result and decides what to do with it.
    clock.advance(0.25);
    auto s = m.create_task(t);
    ContainerResult r = stored(m, name);
    ASSERT_EQ(r.state, ContainerResult::FAILED);
    EXPECT_EQ(r.failure.type, CStopFailure);
    EXPECT_EQ(r.failure.retries_left, schedule[i].first);
    EXPECT_DOUBLE_EQ(r.failure.delay, schedule[i].second);
    // The child read the clock it was forked with.
    EXPECT_EQ(r.failure.next_retry_time, started + r.failure.delay);
    // While retries remain, the call reports status 3 and the retry time, and it keeps waiting
    // even at exactly that time.
    if (schedule[i].first > 0) {
      EXPECT_EQ(s.status, 3u);
      EXPECT_EQ(s.time, r.failure.next_retry_time);
      clock.set(r.failure.next_retry_time);
      EXPECT_EQ(m.create_task(t).status, 3u) << "not later than the retry time";
      // Half a second past the retry time a new attempt forks. For example, after the first
      // failure at T0+50 the retry starts at T0+50.5, so the next expected time is T0+50.5+70.
      clock.advance(0.5);
      started = clock.now();
      ASSERT_EQ(m.create_task(t).status, 0u);
    } else {
      // With no retries left, the entry reports status 2.
      EXPECT_EQ(s.status, 2u);
    }
  }
  const double last_retry = stored(m, name).failure.next_retry_time;
  // Exactly last retry time plus 600 is not yet past the reminder point, so nothing may be posted.
  clock.set(last_retry + 600);
  EXPECT_EQ(m.create_task(t).status, 2u);
  EXPECT_TRUE(web_->requests("POST", "/api/v0/daemon/failure/").empty()) << "nothing before the 600 s";
  // Ten calls 1.1 s apart pass the reminder point; each still reports 2, but only one POST may go
  // out.
  for (int i = 0; i < 10; ++i) {
    clock.advance(1.1);
    auto s = m.create_task(t);
    EXPECT_EQ(s.status, 2u);
    EXPECT_EQ(s.failure.type, CStopFailure);
  }
  auto posts = web_->requests("POST", "/api/v0/daemon/failure/");
  ASSERT_EQ(posts.size(), 1u);
  json body = json::parse(posts[0]["body"].get<std::string>());
  EXPECT_EQ(body["error_msg"], "retries exceeded");
  EXPECT_EQ(body["failure_type"], "CStopFailure");
  EXPECT_EQ(body["instance_uuid"], name);
  EXPECT_EQ(body["should_vm_deverify"], false);
}

// ---- dispatch -------------------------------------------------------------------

class DispatchSeamGuard {
 public:
  // Saves the process-wide seams and restores them on destruction, so the diff override below does
  // not reach later tests.
  DispatchSeamGuard() : saved_(dispatch_seams()) {}
  ~DispatchSeamGuard() { dispatch_seams() = saved_; }

 private:
  DispatchSeams saved_;
};

TEST_F(AsyncMgrRig, AContainerListWhoseDiffReportsAFailureLeavesTheLinkFree) {
  const std::string ca = rig::read_file(rig::get("OSTRID_CA_CERT"));
  testing::DaemonDirs dirs("asyncdispatch", ca);
  standin::ControllerStandin s(
      standin::ControllerStandin::Options{"", rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY")});
  Ostrid o(dirs.conf("127.0.0.1", s.plain_port()), false, dirs.seams());
  o.webserver_base_ = web_->base_url();
  o.machine_id_ = std::string(64, 'f');
  o.phone_home();
  ASSERT_TRUE(o.pserver_socket_ && o.pserver_socket_->is_open());
  rig::sh("mkdir -p '" + dirs.work + "/instance_extra_logs'");

  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  // One second past the stored retry time (T0+50) plus 600, so the first pass is due to report.
  rig::TestClock clock(T0 + 50 + 600 + 1);
  // A Stop whose retries were used up earlier.
  o.async_mgr_.m_[{name, Command::Stop}] =
      ContainerAsyncHandle{T0, ContainerResult::failed({CStopFailure, 0, T0 + 50, 137.2}), false};

  DispatchSeamGuard restore;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> handled;
  std::vector<uint32_t> statuses;
  // Stands in for the real diff: it drops nothing from the empty current list, runs the Stop, and
  // records each status and when it was handled under mu, waking await_handled.
  dispatch_seams().diff_conts = [&](Ostrid& self) {
    OstridCreate rec = record_of(self);
    std::vector<Task> tasks = {stop_task(name, reporter_of(rec))};
    std::vector<Container> current;
    self.async_mgr_.garbage_collect(current, self.targ_conts_);
    auto st = self.async_mgr_.create_tasks(tasks);
    std::lock_guard<std::mutex> g(mu);
    statuses.push_back(st.at({name, Command::Stop}).status);
    handled.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
    return true;
  };

  std::atomic<bool> stop{false};
  // Feeds the link to the daemon only while bytes are waiting, polling every 5 ms until stop is
  // set.
  std::thread loop([&] {
    while (!stop) {
      if (readable_count(*o.pserver_socket_) > 0) o.sync_read(o.pserver_socket_, readable_count(*o.pserver_socket_));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto await_handled = [&](size_t n, int ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return handled.size() >= n; });
  };
  const json list = json::array({{{"Name", name}, {"Image", image_}}});
  s.send("ContainerList", list);
  bool first = await_handled(1, 90000);
  std::vector<standin::Line> out;
  if (first) {
    try {
      // The failure should also reach the controller as one line on the link.
      out = s.wait_lines(1, 20000, "docker_output2");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // Taken before the second send, so the check below measures how long handling took after that
  // send.
  const auto sent_again = std::chrono::steady_clock::now();
  s.send("ContainerList", list);
  bool second = await_handled(2, 2000);
  // The loop is stopped and joined before any ASSERT can return; a joinable std::thread destroyed
  // on return would terminate the process.
  stop = true;
  loop.join();

  ASSERT_TRUE(first) << "the first ContainerList was not handled";
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].parsed()["msg"]["container_name"], name);
  EXPECT_EQ(out[0].parsed()["msg"]["docker_msg"], "retries exceeded");
  EXPECT_EQ(web_->requests("POST", "/api/v0/daemon/failure/").size(), 1u);
  ASSERT_TRUE(second) << "the next ContainerList waited more than 2 s";
  EXPECT_LE(handled[1] - sent_again, std::chrono::seconds(2));
  // Both passes find the retries exhausted; the second must neither post again nor wait on the
  // link.
  EXPECT_EQ(statuses, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(web_->requests("POST", "/api/v0/daemon/failure/").size(), 1u) << "reported twice";
}

}  // namespace
}  // namespace tarn
