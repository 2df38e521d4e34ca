// A creation context bound to a real daemon object: the final failure goes to
// the web stand-in through send_to_webserver, with the body's keys in byte
// order and the machine key in no log line; the owner's pull error is read
// from the log file the daemon's stream writes.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "create/OstridCreate.h"
#include "daemon/Ostrid.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/ignore_sigchld.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"
#include "tests/support/web_standin.h"

namespace tarn {
namespace {

using json = nlohmann::json;

using rig::IgnoreSigchld;

// The record the instance diff builds, bound to the daemon's own functions.
OstridCreate record_of(Ostrid& o) {
  return OstridCreate(
      o.conf_, o.machine_id_, o.gpu_, [&o](std::string name) { return o.get_stream_f(name); },
      [&o](std::string method, const json& body, std::string path) {
        return o.send_to_webserver(method, body, path);
      },
      o.diag_dir_);
}

class FailReport : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<testing::DaemonDirs>("failrep");
    web_ = std::make_unique<standin::WebStandin>(d_->dir);
    o_ = std::make_unique<Ostrid>(d_->conf(), false, d_->seams());
    ASSERT_EQ(o_->init(), "");
    o_->webserver_base_ = web_->base_url();
    o_->machine_id_ = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    web_->set_route("POST /api/v0/daemon/failure/", {{"status", 200}});
    rig::sh("mkdir -p '" + d_->work + "/instance_extra_logs'");
  }
  std::unique_ptr<testing::DaemonDirs> d_;
  std::unique_ptr<standin::WebStandin> web_;
  std::unique_ptr<Ostrid> o_;
  IgnoreSigchld disposition_;
};

TEST_F(FailReport, PostsOnlyWhenNoRetryIsLeftWithKeysInByteOrder) {
  struct Row {
    ContainerResult prev;
    size_t posts;
    double next;
  };
  const double now = 1'750'000'000.5;
  const std::vector<Row> rows = {
      {ContainerResult::failed({CStartFailure, 2, 1, 600}), 0, now + 1200},
      {ContainerResult::failed({CStartFailure, 1, 1, 600}), 1, now + 1200},
      {ContainerResult::failed({CBuildFailure, 0, 1, 600}), 0, now + 50},
  };
  OstridCreate r = record_of(*o_);
  for (const auto& row : rows) {
    web_->clear_requests();
    rig::TestClock clock(now);
    rig::LogCapture cap;
    ContainerResult got =
        r.fail_next_("C.9134", "Waiting for template update", row.prev, CStartFailure, false, 3, 50, 2);
    EXPECT_EQ(got.failure.next_retry_time, row.next);
    auto posts = web_->requests("POST", "/api/v0/daemon/failure/");
    ASSERT_EQ(posts.size(), row.posts);
    EXPECT_EQ(cap.text().find(o_->machine_id_), std::string::npos) << cap.text();
    if (row.posts == 0) continue;
    EXPECT_EQ(posts[0]["body"].get<std::string>(),
              "{\"error_msg\":\"Waiting for template update\",\"failure_type\":\"CStartFailure\","
              "\"instance_uuid\":\"C.9134\",\"machine_api_key\":\"" +
                  o_->machine_id_ + "\",\"should_vm_deverify\":false}");
  }
  // The owner saw the message in the instance's log.
  std::string log = ::file_to_string(d_->work + "/instance_extra_logs/C.9134");
  EXPECT_NE(log.find("UTC: Waiting for template update"), std::string::npos) << log;
}

TEST_F(FailReport, AnHttpErrorOfTheReportChangesNothingOfTheResult) {
  web_->set_route("POST /api/v0/daemon/failure/", {{"status", 500}});
  rig::TestClock clock(2000);
  OstridCreate r = record_of(*o_);
  ContainerResult got = r.fail_next_("C.9135", "x", ContainerResult::done(), CCreateFailure, true, 0, 50, 1);
  EXPECT_EQ(got.failure.retries_left, 0);
  EXPECT_EQ(got.failure.next_retry_time, 2050);
  auto posts = web_->requests("POST", "/api/v0/daemon/failure/");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0]["body"].get<std::string>())["should_vm_deverify"], true);
}

TEST_F(FailReport, ClientErrorIsReadFromWhatTheDaemonsStreamWrote) {
  OstridCreate r = record_of(*o_);
  auto stream = o_->get_stream_f("C.9136");
  stream("pulling image\n", 0);
  stream("Error response from daemon: pull access denied for nosuch/image\n", 0);
  stream("giving up\n", 0);
  Container c;
  c.name_ = "C.9136";
  r.write_client_error(c);
  std::string log = ::file_to_string(d_->work + "/instance_extra_logs/C.9136");
  // The error is streamed once more, without the first record's stamp.
  const std::string want = "UTC:  Error response from daemon: pull access denied for nosuch/image";
  ASSERT_GE(log.size(), want.size());
  EXPECT_EQ(log.substr(log.size() - want.size()), want) << log;
}

}  // namespace
}  // namespace tarn
