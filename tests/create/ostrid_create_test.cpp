// The creation context: copies and moves, the retry arithmetic of failed
// steps and their final report, the owner's image-pull error, the
// diagnostic path and the VM rule.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "create/OstridCreate.h"
#include "instances/OstridList.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/test_clock.h"

namespace tarn {
namespace {

using json = nlohmann::json;

// What the record's two functions were asked to do.
struct Calls {
  // Each call through a stream function the factory made adds one pair: the instance name the
  // factory was asked for and the streamed text. stream_times holds that call's time argument at
  // the same index.
  std::vector<std::pair<std::string, std::string>> streamed;  // (instance, text)
  std::vector<double> stream_times;
  std::vector<std::string> factory_names;
  // Each web request is stored as one JSON object, so a test can check method, path and body with
  // a single comparison.
  std::vector<json> posts;  // {"method", "path", "body"}
};

// The factory and web function only record into `calls`, and every copy or move of the record
// shares that pointer, so calls made through any of them land in one log. The machine key is 64
// 'a' characters, which later tests search for to show it is never logged.
OstridCreate make_record(std::shared_ptr<Calls> calls, std::map<std::string, std::string> conf = {},
                         std::string diag = "/var/diag") {
  // The factory logs each name it is asked for, and the function it returns captures that name, so
  // each streamed pair shows which instance the text was for. The stream function always reports
  // success.
  auto factory = [calls](std::string name) -> stream_f {
    calls->factory_names.push_back(name);
    return [calls, name](const std::string& text, double t) {
      calls->streamed.emplace_back(name, text);
      calls->stream_times.push_back(t);
      return true;
    };
  };
  // The function takes method, body, path in that order. The stored object keys them by name, so
  // tests need not depend on that order.
  auto web = [calls](std::string method, const json& body, std::string path) {
    calls->posts.push_back({{"method", method}, {"path", path}, {"body", body}});
    return true;
  };
  return OstridCreate(std::move(conf), std::string(64, 'a'), nullptr, factory, web, std::move(diag));
}

// Builds a previous failed result from the type, retries left, next retry time and delay, in the
// order of the parameters.
ContainerResult failed(CFailureType t, uint16_t retries, double next, double delay) {
  return ContainerResult::failed(CFailureResult{t, retries, next, delay});
}

// ---- construction -----------------------------------------------------------

TEST(OstridCreateRecord, CopyKeepsEveryMemberAndShareTheGpuLayer) {
  auto calls = std::make_shared<Calls>();
  OstridCreate a = make_record(calls, {{"k", "v"}}, "/d");
  // If the copy shares the captured `calls`, then the two calls below are recorded in the log that
  // `a` also writes to.
  OstridCreate b(a);
  EXPECT_EQ(b.conf_, a.conf_);
  EXPECT_EQ(b.machine_api_key_, std::string(64, 'a'));
  EXPECT_EQ(b.diag_dir_, "/d");
  // A copy that left its function members empty would throw here instead of recording one streamed
  // text.
  b.get_stream_f_("C.1")("x", 0);
  b.send_to_webserver_("POST", json::object(), "/p");
  EXPECT_EQ(calls->streamed.size(), 1u);
  EXPECT_EQ(calls->posts.size(), 1u);
}

TEST(OstridCreateRecord, MoveCopiesConfigurationAndWebRequest) {
  auto calls = std::make_shared<Calls>();
  OstridCreate a = make_record(calls, {{"k", "v"}}, "/d");
  OstridCreate b(std::move(a));
  EXPECT_EQ(b.conf_.at("k"), "v");
  EXPECT_EQ(b.machine_api_key_, std::string(64, 'a'));
  EXPECT_EQ(b.diag_dir_, "/d");
  // The source still holds the two members a move copies.
  EXPECT_EQ(a.conf_.at("k"), "v");  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(static_cast<bool>(a.send_to_webserver_));
  a.send_to_webserver_("POST", json::object(), "/p");
  // Two posts in the log show that the moved-from source's web function still works beside the
  // destination's.
  b.send_to_webserver_("POST", json::object(), "/q");
  EXPECT_EQ(calls->posts.size(), 2u);
}

TEST(OstridCreateRecord, EmptyFunctionMembersThrowWhenAFailureIsReported) {
  rig::TestClock clock(1000);
  // Both function members are empty std::function objects, so calling either one throws.
  OstridCreate r({}, "k", nullptr, {}, {}, "/d");
  // With 0 retries the first failure is reported at once, and that report calls an empty function,
  // so std::bad_function_call escapes from fail_next_.
  EXPECT_THROW(r.fail_next_("C.1", "m", ContainerResult::done(), CCreateFailure, false, 0, 50, 1),
               std::bad_function_call);
  // With retries left nothing is called, so nothing throws.
  EXPECT_NO_THROW(r.fail_next_("C.1", "m", ContainerResult::done(), CCreateFailure, false, 3, 50, 1));
}

TEST(OstridCreateRecord, DiagnosticPath) {
  auto calls = std::make_shared<Calls>();
  EXPECT_EQ(make_record(calls, {}, "/x/diagnostic-data").diagnostic_path("C.5_create.txt"),
            "/x/diagnostic-data/C.5_create.txt");
  // An empty directory still gives a leading slash: the path is the directory, then "/", then the
  // file name.
  EXPECT_EQ(make_record(calls, {}, "").diagnostic_path("f"), "/f");
}

// Only the exact value "y" under tarn.vm.is_vm marks a VM. Other cases, longer values, an empty
// value, a missing label and other tarn.vm labels all count as not a VM.
TEST(IsVm, FollowsTheInstanceListRule) {
  struct Row {
    std::map<std::string, std::string> labels;
    bool vm;
  };
  const std::vector<Row> rows = {
      {{{"tarn.vm.is_vm", "y"}}, true},
      {{{"tarn.vm.is_vm", "Y"}}, false},
      {{{"tarn.vm.is_vm", "yes"}}, false},
      {{{"tarn.vm.is_vm", ""}}, false},
      {{}, false},
      {{{"tarn.vm.wait_ssh", "y"}}, false},
  };
  for (const auto& row : rows) {
    Container c;
    c.name_ = "C.1";
    c.labels_ = row.labels;
    EXPECT_EQ(is_vm(c), row.vm) << json(row.labels).dump();
    // Comparing with OstridList::is_vm on every row keeps the two rules from drifting apart.
    EXPECT_EQ(is_vm(c), OstridList::is_vm(c));
  }
}

// ---- fail_next_ --------------------------------------------------------------

struct FailRow {
  const char* what;
  ContainerResult prev;
  CFailureType kind;
  // The retries configured for this failure kind. They are used when the kind differs from the
  // previous failure or there was no previous failure.
  unsigned short retries;
  double delay;
  // Applied to the previous delay when the same kind fails again, for example 600 * 2 = 1200.
  double multiplier;
  uint16_t want_retries;
  double want_delay;
  // Whether the failure was posted to the web server and streamed to the instance.
  bool reported;
};

// A repeated kind counts down the previous retries and multiplies the previous delay: 2 retries
// and 600 give 1 and 1200. At 0 retries the failure is reported, and 0 stays 0, so 100 * 1.1 gives
// 110.00000000000001 and another report. A new kind, or a previous result that is done or pending,
// starts again from the configured values.
TEST(FailNext, RetryArithmeticAndWhenTheFailureIsReported) {
  // The fractional time shows that next_retry_time is now plus the delay exactly, with nothing
  // rounded.
  const double now = 1'700'000'000.25;
  const std::vector<FailRow> rows = {
      {"repeat continues the schedule", failed(CStartFailure, 2, 5, 600), CStartFailure, 9, 7, 2, 1,
       1200, false},
      {"last retry reports", failed(CStartFailure, 1, 5, 600), CStartFailure, 9, 7, 2, 0, 1200, true},
      {"used up stays at 0 and reports again", failed(CStartFailure, 0, 5, 100), CStartFailure, 9, 7,
       1.1, 0, 110.00000000000001, true},
      {"another kind starts again", failed(CBuildFailure, 1, 5, 600), CCreateFailure, 3, 50, 1, 3, 50,
       false},
      {"first failure after done", ContainerResult::done(), CLoginFailure, 3, 50, 1, 3, 50, false},
      {"first failure after pending", ContainerResult::pending(12.5), CCreateFailure, 20, 5, 1.1, 20,
       5, false},
      {"retries 0 reports the first failure", ContainerResult::done(), CStopFailure, 0, 50, 1, 0, 50,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    rig::TestClock clock(now);
    auto calls = std::make_shared<Calls>();
    OstridCreate r = make_record(calls);
    // The true argument comes back as should_vm_deverify in the posted body.
    ContainerResult got =
        r.fail_next_("C.42", "boom", row.prev, row.kind, true, row.retries, row.delay, row.multiplier);
    EXPECT_EQ(got.state, ContainerResult::FAILED);
    EXPECT_EQ(got.failure.type, row.kind);
    EXPECT_EQ(got.failure.retries_left, row.want_retries);
    EXPECT_DOUBLE_EQ(got.failure.delay, row.want_delay);
    EXPECT_EQ(got.failure.next_retry_time, now + got.failure.delay);
    // A failure with retries left is neither posted nor streamed.
    if (!row.reported) {
      EXPECT_TRUE(calls->posts.empty());
      EXPECT_TRUE(calls->streamed.empty());
      continue;
    }
    ASSERT_EQ(calls->posts.size(), 1u);
    EXPECT_EQ(calls->posts[0]["method"], "POST");
    EXPECT_EQ(calls->posts[0]["path"], "/api/v0/daemon/failure/");
    const json want = {{"instance_uuid", "C.42"},
                       {"machine_api_key", std::string(64, 'a')},
                       {"failure_type", std::string(failure_name(row.kind))},
                       {"error_msg", "boom"},
                       {"should_vm_deverify", true}};
    EXPECT_EQ(calls->posts[0]["body"], want);
    ASSERT_EQ(calls->streamed.size(), 1u);
    EXPECT_EQ(calls->streamed[0], std::make_pair(std::string("C.42"), std::string("boom")));
    // The report is streamed at time 0, not at the clock's time.
    EXPECT_EQ(calls->stream_times[0], 0.0);
  }
}

// Starting from done, the retries go 3, 2, 1, 0, so only the fourth failure is reported. The delay
// grows by 1.1 on each repeat.
TEST(FailNext, SameKindEveryTimeIsReportedOnItsRetriesPlusOneFailure) {
  rig::TestClock clock(5000);
  auto calls = std::make_shared<Calls>();
  OstridCreate r = make_record(calls);
  ContainerResult prev = ContainerResult::done();
  std::vector<double> waits;
  for (int i = 0; i < 4; ++i) {
    prev = r.fail_next_("C.7", "m", prev, CStartFailure, false, 3, 5, 1.1);
    EXPECT_EQ(prev.failure.next_retry_time, clock.now() + prev.failure.delay);
    waits.push_back(prev.failure.delay);
    EXPECT_EQ(calls->posts.size(), i == 3 ? 1u : 0u) << i;
    // Moving the clock checks each next_retry_time against a new now rather than the first one.
    clock.advance(100);
  }
  EXPECT_EQ(waits, (std::vector<double>{5, 5 * 1.1, 5 * 1.1 * 1.1, 5 * 1.1 * 1.1 * 1.1}));
}

TEST(FailNext, LogsTheFailureButNeverTheKey) {
  rig::TestClock clock(1000);
  auto calls = std::make_shared<Calls>();
  OstridCreate r = make_record(calls);
  rig::LogCapture cap;
  r.fail_next_("C.3", "m", ContainerResult::done(), CRMFailure, false, 0, 50, 1);
  const std::string log = cap.text();
  EXPECT_NE(log.find("Container failure: ContainerFailure { type : CRMFailure, retries_left: 0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Last failure"), std::string::npos);
  EXPECT_NE(log.find("Sending failure"), std::string::npos);
  // The 64-character machine key goes into the posted body but must never appear in the log.
  EXPECT_EQ(log.find(std::string(64, 'a')), std::string::npos) << log;
}

// ---- write_client_error -------------------------------------------------------

struct ClientErrorRow {
  const char* what;
  std::optional<std::string> log;  // none: no log file
  std::vector<std::string> want;   // texts streamed
  // Written to C.77.1 beside the current log. The last-row case shows its end is read together
  // with the current log.
  std::string older = "";          // the log's older records (C.77.1)
};

// More than the failure path reads of a log's end.
std::string beyond_the_tail() {
  // This line is 30 bytes. The loop stops only once the text is longer than kInstanceLogTailBytes,
  // so anything before this filler lies outside the part that is read.
  const std::string line = "2024-01-01 10:00:01 UTC: step\n";
  std::string text;
  while (text.size() <= kInstanceLogTailBytes) text += line;
  return text;
}

TEST(WriteClientError, ShowsTheLastPullErrorToTheOwner) {
  const std::string filler = beyond_the_tail();
  // A line matches when it holds a marker such as "pull access denied" or
  // "InvalidBaseImagePlatform", case-sensitively. The last match is streamed with the stamp, up to
  // its first "UTC:", dropped. Any later "UTC:" is removed but the blanks around it stay, so "a
  // UTC: pull" becomes " a  pull". A line with no stamp is streamed whole.
  const std::vector<ClientErrorRow> rows = {
      {"the example", "2024-01-01 10:00:00 UTC: pull access denied for x",
       {" pull access denied for x"}},
      {"the last matching line wins",
       "2024-01-01 10:00:00 UTC: pull access denied for a\n"
       "2024-01-01 10:00:01 UTC: pulling\n"
       "2024-01-01 10:00:02 UTC: InvalidBaseImagePlatform: arm64\n"
       "2024-01-01 10:00:03 UTC: done\n",
       {" InvalidBaseImagePlatform: arm64"}},
      {"several UTC: are dropped, the leading blank kept",
       "2024-01-01 10:00:00 UTC: a UTC: pull access denied UTC: b\n", {" a  pull access denied  b"}},
      {"a line without a stamp is taken whole", "pull access denied for y\n",
       {"pull access denied for y"}},
      {"no matching line", "2024-01-01 10:00:00 UTC: pulled fine\nall good\n", {}},
      {"matching is case-sensitive", "2024-01-01 10:00:00 UTC: Pull Access Denied\n", {}},
      {"empty log", "", {}},
      {"no log", std::nullopt, {}},
      // A renter's build can fill its log: only the end is read.
      {"a match before the end of a long log is not read",
       "2024-01-01 10:00:00 UTC: pull access denied for early\n" + filler, {}},
      {"a match in the end of a long log", filler + "2024-01-01 10:00:02 UTC: pull access denied for late\n",
       {" pull access denied for late"}},
      {"a line the end begins inside is left out",
       "2024-01-01 10:00:00 UTC: " + std::string(kInstanceLogTailBytes, 'x') + " pull access denied for cut\n" +
           "2024-01-01 10:00:01 UTC: done\n",
       {}},
      {"the end of the older records counts", "2024-01-01 10:00:03 UTC: pulling\n",
       {" pull access denied for before"}, "2024-01-01 10:00:02 UTC: pull access denied for before\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    rig::TempDir dir("wce");
    ASSERT_FALSE(dir.path.empty());
    // The log directory sits under the install path, which the record joins to
    // "instance_extra_logs/" as given.
    rig::sh("mkdir -p '" + dir.path + "/instance_extra_logs'");
    if (row.log) rig::write_file(dir.path + "/instance_extra_logs/C.77", *row.log);
    if (!row.older.empty()) rig::write_file(dir.path + "/instance_extra_logs/C.77.1", row.older);
    auto calls = std::make_shared<Calls>();
    OstridCreate r = make_record(calls, {{"installpath", dir.path + "/"}});
    Container c;
    c.name_ = "C.77";
    r.write_client_error(c);
    std::vector<std::string> got;
    for (const auto& s : calls->streamed) {
      EXPECT_EQ(s.first, "C.77");
      got.push_back(s.second);
    }
    EXPECT_EQ(got, row.want);
    // Like failure reports, client errors are streamed at time 0.
    for (double t : calls->stream_times) EXPECT_EQ(t, 0.0);
  }
}

TEST(WriteClientError, ReadsNoFileForARejectedName) {
  rig::TempDir dir("wce-bad");
  rig::sh("mkdir -p '" + dir.path + "/instance_extra_logs'");
  // A file a crafted name would reach.
  rig::write_file(dir.path + "/secret", "UTC: pull access denied for secret\n");
  auto calls = std::make_shared<Calls>();
  OstridCreate r = make_record(calls, {{"installpath", dir.path + "/"}});
  // Path parts, a missing number, lower case and a trailing blank all fail the name check, even
  // though "../secret" would reach a file holding a matching line.
  for (const char* name : {"../secret", "C.1/../../secret", "C.", "c.1", "C.1 "}) {
    Container c;
    c.name_ = name;
    r.write_client_error(c);
  }
  EXPECT_TRUE(calls->streamed.empty());
  // No stream function is even requested, so a rejected name is refused before anything is read or
  // sent.
  EXPECT_TRUE(calls->factory_names.empty());
}

TEST(WriteClientError, InstanceLogPathFollowsTheInstallPath) {
  auto calls = std::make_shared<Calls>();
  // The install path is joined as written. Without the key the log path is relative.
  EXPECT_EQ(make_record(calls, {{"installpath", "/w/"}}).instance_log_path("C.1"),
            "/w/instance_extra_logs/C.1");
  EXPECT_EQ(make_record(calls).instance_log_path("C.1"), "instance_extra_logs/C.1");
}

}  // namespace
}  // namespace tarn
