#include "create/secrets.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/web_standin.h"

namespace {

using tarn::SecretsFetchData;
using tarn::SecretsFetchError;

// The key is only matched as text: it must appear in the request body and nowhere in the captured
// log or in /proc cmdlines.
const char* kKey = "5f2a9c0e7b1d4f6a8c3e5b7d9f1a2c4e6b8d0f2a4c6e8b0d2f4a6c8e0b2d4f6a";

// ------------------------------------------------------ the answer, from text

TEST(SecretsAnswer, DataTakesOnlyStrings) {
  // Output is the body, a newline, then the status code. Non-string env values such as "B":2 are
  // dropped and unknown keys such as "x" are ignored.
  auto r = tarn::interpret_secrets_answer(
      0, R"({"image_login":"-u u -p p reg:5000","env":{"A":"1","B":2},"onstart":"echo hi","x":1})"
         "\n200");
  ASSERT_TRUE(std::holds_alternative<SecretsFetchData>(r));
  const auto& d = std::get<SecretsFetchData>(r);
  EXPECT_EQ(d.image_login, "-u u -p p reg:5000");
  EXPECT_EQ(d.env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(d.onstart, "echo hi");
}

TEST(SecretsAnswer, Table) {
  // Fields in order are HTTP code, message, deverify flag, retries, then two further numbers that
  // the tests compare but never name.
  const SecretsFetchError parse{0, "Secrets fetch JSON parse error", false, 2, 600, 2};
  const SecretsFetchError network{0, "Secrets fetch failed: network/subprocess error", false, 5, 50, 2};
  // A nullopt want means empty data is expected: valid JSON that is not an object (null, an array)
  // gives empty data, not an error. A body spread over several lines is a parse error even though
  // it is valid JSON, as are an empty body and 40 nested brackets. A nonzero curl status gives the
  // network error whatever the output holds, and a non-numeric code reads as HTTP 0.
  struct Case {
    int status;
    std::string out;
    std::optional<SecretsFetchError> want;
  } cases[] = {
      {0, "null\n200", std::nullopt},
      {0, "[1,2]\n200", std::nullopt},
      {0, "\n200", parse},
      {0, "{\n  \"env\": {}\n}\n200", parse},
      {0, std::string(40, '[') + std::string(40, ']') + "\n200", parse},
      {6, "anything\n200", network},
      {28, "", network},
      {0, "x\n503", SecretsFetchError{503, "Secrets fetch failed: server error (HTTP 503)", false, 5, 600, 2}},
      {0, "x\n500", SecretsFetchError{500, "Secrets fetch failed: server error (HTTP 500)", false, 5, 600, 2}},
      {0, "x\n302", SecretsFetchError{302, "Secrets fetch failed: unexpected HTTP 302", false, 0, 50, 1}},
      {0, "x\nabc", SecretsFetchError{0, "Secrets fetch failed: unexpected HTTP 0", false, 0, 50, 1}},
      {0, "x\n401",
       SecretsFetchError{401, "Secrets fetch failed: machine authentication denied (HTTP 401)", true, 0, 50, 1}},
      {0, "x\n404",
       SecretsFetchError{404, "Secrets fetch failed: instance not found or access denied (HTTP 404)", false, 0, 50,
                         1}},
      {0, "x\n400", SecretsFetchError{400, "Secrets fetch failed: bad request (HTTP 400)", false, 0, 50, 1}},
      {0, "x\n429", SecretsFetchError{429, "Secrets fetch rate limited (HTTP 429)", false, 3, 600, 2}},
      {0, "x\n403", SecretsFetchError{403, "Secrets fetch failed: unexpected HTTP 403", false, 0, 50, 1}},
  };
  // Each assertion streams c.out so a failure names its case.
  for (const auto& c : cases) {
    auto r = tarn::interpret_secrets_answer(c.status, c.out);
    if (!c.want) {
      ASSERT_TRUE(std::holds_alternative<SecretsFetchData>(r)) << c.out;
      const auto& d = std::get<SecretsFetchData>(r);
      EXPECT_TRUE(d.image_login.empty() && d.onstart.empty() && d.env.empty()) << c.out;
    } else {
      ASSERT_TRUE(std::holds_alternative<SecretsFetchError>(r)) << c.out;
      EXPECT_EQ(std::get<SecretsFetchError>(r), *c.want) << c.out;
    }
  }
}

// ------------------------------------------------- real curl against the stand-in

class SecretsFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new rig::TempDir("secrets");
    web_ = new standin::WebStandin(dir_->path);
  }
  static void TearDownTestSuite() {
    delete web_;
    delete dir_;
  }
  // Clearing routes and requests here lets each test count requests from zero and see only its own
  // routes.
  void SetUp() override {
    web_->set_routes(nlohmann::json::object());
    web_->clear_requests();
  }
  static std::string path(const std::string& name) { return "/api/v0/machines/get_instance_secrets/" + name + "/"; }
  // Default bounds unless a test passes its own; the stall test uses {1, 1}.
  tarn::SecretsFetchResult fetch(const std::string& name, tarn::SecretsFetchBounds b = {}) {
    return tarn::fetch_instance_secrets(name, kKey, stream(), web_->base_url(), b);
  }
  // Appends every streamed chunk to streamed and returns true; the double argument is ignored.
  // Tests search streamed for curl's own error text.
  tarn::stream_fn stream() {
    return [this](const std::string& p, double) {
      streamed += p;
      return true;
    };
  }
  std::string streamed;
  static rig::TempDir* dir_;
  static standin::WebStandin* web_;
};
rig::TempDir* SecretsFetch::dir_ = nullptr;
standin::WebStandin* SecretsFetch::web_ = nullptr;

TEST_F(SecretsFetch, RequestIsExactAndDataComesBack) {
  web_->set_route("GET " + path("C.9301"),
                  {{"status", 200},
                   {"body", {{"image_login", "-u a -p b r:1"}, {"env", {{"A", "1"}, {"B", 2}}}, {"onstart", "x"}}}});
  rig::LogCapture log;
  auto r = fetch("C.9301");
  ASSERT_TRUE(std::holds_alternative<SecretsFetchData>(r)) << streamed;
  const auto& d = std::get<SecretsFetchData>(r);
  EXPECT_EQ(d.image_login, "-u a -p b r:1");
  EXPECT_EQ(d.env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(d.onstart, "x");
  auto reqs = web_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], path("C.9301"));
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // The key travels in a compact JSON body of a GET, never in the path.
  EXPECT_EQ(reqs[0]["body"], std::string("{\"machine_api_key\":\"") + kKey + "\"}");
  // neither the key nor a fetched value reaches the log
  EXPECT_EQ(log.text().find(kKey), std::string::npos);
  EXPECT_EQ(log.text().find("-u a -p b"), std::string::npos);
}

// All cases reuse one route, each set_route replacing the last. A 200 with an empty body is the
// parse error with 2 retries.
TEST_F(SecretsFetch, StatusesOverTheWire) {
  struct Case {
    int status;
    nlohmann::json body;
    std::string message;
    uint16_t retries;
    bool deverify;
  } cases[] = {
      {503, "busy", "Secrets fetch failed: server error (HTTP 503)", 5, false},
      {401, "no", "Secrets fetch failed: machine authentication denied (HTTP 401)", 0, true},
      {403, "no", "Secrets fetch failed: unexpected HTTP 403", 0, false},
      {302, "", "Secrets fetch failed: unexpected HTTP 302", 0, false},
      {429, "", "Secrets fetch rate limited (HTTP 429)", 3, false},
      {200, "", "Secrets fetch JSON parse error", 2, false},
  };
  for (const auto& c : cases) {
    web_->set_route("GET " + path("C.9302"), {{"status", c.status}, {"body", c.body}});
    auto r = fetch("C.9302");
    ASSERT_TRUE(std::holds_alternative<SecretsFetchError>(r)) << c.status;
    const auto& e = std::get<SecretsFetchError>(r);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.retries, c.retries);
    EXPECT_EQ(e.should_vm_deverify, c.deverify);
  }
  // a missing route is the stand-in's 404
  auto r = fetch("C.9303");
  ASSERT_TRUE(std::holds_alternative<SecretsFetchError>(r));
  EXPECT_EQ(std::get<SecretsFetchError>(r).http_code, 404);
}

TEST_F(SecretsFetch, StallPastTheBoundIsANetworkError) {
  // The route would stall 4 seconds, so finishing under 4 proves the {1, 1} bounds cut curl off.
  web_->set_route("GET " + path("C.9304"), {{"status", 200}, {"body", "{}"}, {"stall_seconds", 4}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = fetch("C.9304", {1, 1});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  ASSERT_TRUE(std::holds_alternative<SecretsFetchError>(r));
  EXPECT_EQ(std::get<SecretsFetchError>(r).message, "Secrets fetch failed: network/subprocess error");
  EXPECT_EQ(std::get<SecretsFetchError>(r).retries, 5);
  EXPECT_NE(streamed.find("curl"), std::string::npos);  // curl's own error reaches the owner
}

TEST_F(SecretsFetch, RefusedConnectionIsANetworkError) {
  // A port that was just free and is closed again.
  int port = 0;
  {
    rig::TempDir d("secrets-closed");
    standin::WebStandin gone(d.path);
    port = gone.port();
  }
  // Default bounds and an explicit base URL.
  auto r = tarn::fetch_instance_secrets("C.9305", kKey, stream(), "http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(std::holds_alternative<SecretsFetchError>(r));
  EXPECT_EQ(std::get<SecretsFetchError>(r), (SecretsFetchError{0, "Secrets fetch failed: network/subprocess error",
                                                               false, 5, 50, 2}));
  // "onnect" matches curl's message whether it is written "Connect" or "connect".
  EXPECT_NE(streamed.find("onnect"), std::string::npos) << streamed;
}

TEST_F(SecretsFetch, BadNameIsNeverSent) {
  // Slashes and ".." in the name get it rejected before curl runs; the empty request log shows
  // nothing was sent.
  auto r = fetch("C.1/../../x");
  ASSERT_TRUE(std::holds_alternative<SecretsFetchError>(r));
  EXPECT_TRUE(web_->requests().empty());
}

// The key is in no command line while curl runs.
TEST_F(SecretsFetch, KeyNeverOnACommandLine) {
  // The 1-second stall keeps curl alive long enough for the polling loop to see its process.
  web_->set_route("GET " + path("C.9306"), {{"status", 200}, {"body", "{}"}, {"stall_seconds", 1}});
  std::atomic<bool> done{false};
  std::thread t([&] {
    fetch("C.9306");
    done = true;
  });
  int samples = 0, curl_seen = 0;
  bool leaked = false;
  // Polls every /proc entry's cmdline until the fetch thread finishes. curl_seen must be positive
  // (curl's URL holds get_instance_secrets), so a missing key is not just from never catching curl
  // running.
  while (!done) {
    DIR* d = ::opendir("/proc");
    // If opendir fails, d is null and the inner loop does not run for that pass.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      std::string cmd = rig::read_file(std::string("/proc/") + e->d_name + "/cmdline");
      if (cmd.find(kKey) != std::string::npos) leaked = true;
      if (cmd.find("get_instance_secrets") != std::string::npos) ++curl_seen;
    }
    if (d) ::closedir(d);
    ++samples;
  }
  t.join();
  EXPECT_FALSE(leaked);
  EXPECT_GT(curl_seen, 0) << "curl never sampled in " << samples << " passes";
}

}  // namespace
