// Controller tasks against an HTTPS web stand-in with the rig's certificate:
// candidate choice and digests, the fallback download, names, arguments,
// outcomes, addresses and the update bodies.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "foundation/fileutil.h"
#include "reporting/TaskManager.h"
#include "reporting/https_fetch.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/web_standin.h"

namespace tarn {
namespace {

using json = nlohmann::json;

// One task world: a TLS web stand-in, a handler directory and a marker file
// the handlers write to.
class TaskWorld {
 public:
  explicit TaskWorld(const std::string& tag) : dir(tag) {
    srv = dir.path + "/srv";
    ::mkdir(srv.c_str(), 0755);
    // The server uses the rig's certificate and key, and the process environment points
    // CURL_CA_BUNDLE at the rig's CA, so HTTPS clients that read that variable trust this server.
    standin::WebStandin::Options opts;
    opts.cert = rig::get("OSTRID_SERVER_CERT");
    opts.key = rig::get("OSTRID_SERVER_KEY");
    web = std::make_unique<standin::WebStandin>(srv, opts);
    ::setenv("CURL_CA_BUNDLE", rig::get("OSTRID_CA_CERT").c_str(), 1);
    // Any PUT under /update/ answers 200 "ok"; updates() later reads those PUT bodies back.
    web->set_route("PUT /update/*", {{"status", 200}, {"body", "ok"}});
    // The handler directory is not created here; tests check that it appears only when a task is
    // accepted.
    tm.settings_.handler_dir = dir.path + "/task_handlers";
    tm.settings_.machine_key = "machine-key-0123456789abcdef";
    tm.settings_.update_url = web->base_url() + "/update/default";
    // Candidate handlers are fetched from under object_store, and the single-hash fallback from
    // bucket_base plus the task name and .py.
    tm.settings_.object_store = web->base_url() + "/store/";
    tm.settings_.bucket_base = web->base_url() + "/bucket/";
    // A short download limit keeps the stalled-download cases quick; one test lowers it to 2.
    tm.settings_.download_max_time = 5;
    marker = dir.path + "/ran";
  }

  // A handler that records its arguments in the marker file (one per line,
  // NUL-separated) and then does `tail` (shell text of the test's own).
  std::string handler(const std::string& tag, const std::string& tail = "exit 0") const {
    // The tag is placed inside single quotes, so tags must not contain one; the marker is
    // overwritten on each run, and the tail then decides the exit code and output.
    return "#!/bin/sh\nprintf '%s\\0%s\\0%s' '" + tag + "' \"$1\" \"$2\" > '" + marker + "'\n" + tail + "\n";
  }
  // Each path served is a GET route whose body is exactly the given text.
  void serve(const std::string& path, const std::string& body) { web->set_route("GET " + path, {{"body", body}}); }
  std::string handler_path(const std::string& name) const { return tm.settings_.handler_dir + "/" + name + ".py"; }

  // The marker's pieces: tag, info JSON, context JSON; empty when no run.
  std::vector<std::string> ran() const {
    // printf writes tag, info and context separated by NUL with no trailing NUL, so
    // "t\0{..}\0{..}" splits into exactly three pieces and an empty file into none.
    std::string t = rig::read_file(marker);
    std::vector<std::string> out;
    if (t.empty()) return out;
    size_t start = 0;
    for (;;) {
      size_t z = t.find('\0', start);
      // When no NUL follows, the rest of the text is the last piece and the loop ends.
      out.push_back(t.substr(start, z == std::string::npos ? std::string::npos : z - start));
      if (z == std::string::npos) break;
      start = z + 1;
    }
    return out;
  }
  // Collects the parsed body of every PUT in arrival order, whatever its path; the first is the
  // opening update and the last is the outcome.
  std::vector<json> updates() const {
    std::vector<json> out;
    for (const auto& r : web->requests())
      if (r["method"] == "PUT") out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  // Paths of all GETs in arrival order, used to prove which candidate was downloaded or that
  // nothing was.
  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    for (const auto& r : web->requests())
      if (r["method"] == "GET") out.push_back(r["path"].get<std::string>());
    return out;
  }

  // A task with id 77, op "run" and context {"k":"v"} but no hash keys; callers add
  // task_handler_hash or task_handler_hashes.
  json task(const std::string& name = "copy_direct") const {
    return {{"task_name", name}, {"task_id", 77}, {"op", "run"}, {"task_ctx", {{"k", "v"}}}};
  }
  // A task without candidates whose fallback handler (handler(tag, tail))
  // the bucket serves, named by its digest.
  json bucket_task(const std::string& tag, const std::string& tail = "exit 0") {
    // The expected digest is taken from the exact bytes served, so a download that matches always
    // has this hash.
    const std::string h = handler(tag, tail);
    serve("/bucket/copy_direct.py", h);
    json t = task();
    t["task_handler_hash"] = sha256_hex(h);
    return t;
  }

  // dir is declared first so it exists before the constructor body builds paths under dir.path; tm
  // is default-built, and its settings are overwritten in the body.
  rig::TempDir dir;
  std::string srv, marker;
  std::unique_ptr<standin::WebStandin> web;
  TaskManager tm;
};

// Skips unless the rig is present and provides a server certificate, because these tests need
// HTTPS.
#define REQUIRE_TLS_RIG()                      \
  do {                                         \
    REQUIRE_RIG();                             \
    if (rig::get("OSTRID_SERVER_CERT").empty()) \
      GTEST_SKIP() << "rig has no test CA";    \
  } while (0)

// Accepted names use letters, digits, '-' and '_' and are 1 to 64 characters long; dots, slashes,
// blanks, newlines, the empty name and 65 characters are refused.
TEST(TaskNames, OnlyPlainWordsPass) {
  for (const std::string& ok : {std::string("copy_direct"), std::string("a"), std::string("A-b_9"), std::string("-"),
                               std::string(64, 'z')})
    EXPECT_TRUE(valid_task_name(ok)) << ok;
  for (const std::string& bad : {std::string(""), std::string("../x"), std::string("a/b"), std::string("x.py"),
                                std::string("a b"), std::string("."), std::string("x\n"), std::string(65, 'z')})
    EXPECT_FALSE(valid_task_name(bad)) << bad;
}

TEST(TaskHashes, NewestCompatibleFirstByText) {
  TaskManager tm;
  const int64_t build = tm.get_unix_ostrid_build_timestamp();
  ASSERT_GT(build, 1000000000);
  // build+1 is later than the build and is dropped, leaving three; the rest are ordered by
  // descending key text, so "999999999" > "1..." puts nine first, then same, then old.
  json hashes = {{std::to_string(build - 10), "old"},
                 {std::to_string(build), "same"},
                 {std::to_string(build + 1), "future"},
                 {"999999999", "nine"}};
  auto got = tm.get_compatible_task_hashes(hashes);
  ASSERT_EQ(got.size(), 3u);
  // "999999999" sorts before any ten-digit key starting with 1.
  EXPECT_EQ(got[0].second, "nine");
  EXPECT_EQ(got[1].second, "same");
  EXPECT_EQ(got[2].second, "old");
  // A key that is not a number throws invalid_argument, and a value that is not a string throws
  // json's type_error.
  EXPECT_THROW(tm.get_compatible_task_hashes(json{{"abc", "x"}}), std::invalid_argument);
  EXPECT_THROW(tm.get_compatible_task_hashes(json{{"1", 5}}), nlohmann::json::type_error);
}

// Only https with a non-empty rest and no space, tab or newline is accepted; a leading "-o" fails
// as well.
TEST(TaskUrls, HttpsOnlyWithoutBlanks) {
  EXPECT_TRUE(acceptable_https_url("https://127.0.0.1:5/a/b.py"));
  for (const char* bad : {"http://127.0.0.1/x", "https://", "ftp://x", "https://a b", "https://a\nb", "https://a\tb",
                          "file:///etc/passwd", "-o/tmp/x", ""})
    EXPECT_FALSE(acceptable_https_url(bad)) << bad;
}

// Where status updates go when the task names no address: the console
// host's base address and "/api/daemon/task/".
TEST(TaskSettings, DefaultUpdateAddressIsOnTheConsoleHost) {
  const struct {
    const char* addr;  // nullptr: no webserver_addr
    const char* want;
  } cases[] = {
      {nullptr, "https://console.tarnix.net/api/daemon/task/"},
      {"", "https://console.tarnix.net/api/daemon/task/"},
      {"console.example.org", "https://console.example.org/api/daemon/task/"},
      {"127.0.0.1:8443", "https://127.0.0.1:8443/api/daemon/task/"},
      // Not a host name: the built-in console host.
      {"evil.example/x?y=", "https://console.tarnix.net/api/daemon/task/"},
      {"a b", "https://console.tarnix.net/api/daemon/task/"},
  };
  // Each case builds a conf map with or without webserver_addr and checks the derived address, the
  // handler directory under the state path, and the machine key passed through.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr ? c.addr : "<absent>");
    std::map<std::string, std::string> conf;
    if (c.addr) conf["webserver_addr"] = c.addr;
    TaskSettings s = task_settings_from(conf, "/state", "id");
    EXPECT_EQ(s.update_url, c.want);
    EXPECT_EQ(s.handler_dir, "/state/task_handlers");
    EXPECT_EQ(s.machine_key, "id");
  }
}

// A task with only task_handler_hash downloads the handler from the bucket, checks its digest,
// keeps it under the handler name and runs it with info JSON and context JSON as its two
// arguments.
TEST(TasksRig, FallbackDownloadMatchesAndRuns) {
  REQUIRE_TLS_RIG();
  TaskWorld w("task_fallback");
  json t = w.bucket_task("fallback");
  w.tm.handle_task(t);
  auto ran = w.ran();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], "fallback");
  // The info argument holds update_url, task_id, task_name and op but not the context, which
  // arrives on its own as compact JSON.
  EXPECT_EQ(json::parse(ran[1]),
            (json{{"update_url", w.tm.settings_.update_url}, {"task_id", 77}, {"task_name", "copy_direct"}, {"op", "run"}}));
  EXPECT_EQ(ran[2], "{\"k\":\"v\"}");
  auto ups = w.updates();
  // Exactly two updates: "processing" before the run and the outcome after it, with info as a JSON
  // string of both output streams.
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0]["status"], "processing");
  EXPECT_FALSE(ups[0].contains("handler_hash"));  // absent file, first download matched
  EXPECT_EQ(ups[1]["status"], "success");
  EXPECT_EQ(ups[1]["info"], "{\"std_err\":\"\",\"std_out\":\"\"}");
  EXPECT_EQ(rig::read_file(w.handler_path("copy_direct")), w.handler("fallback"));
  // Only the handler itself is left: no download or run copies.
  std::string ls;
  // Listing the directory proves that no download or run copies are left beside the handler, and
  // the directory mode must be 0700.
  rig::sh("ls -A '" + w.tm.settings_.handler_dir + "'", &ls);
  EXPECT_EQ(ls, "copy_direct.py\n");
  struct stat st;
  ASSERT_EQ(::stat(w.tm.settings_.handler_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TasksRig, DigestDecidesWhatRuns) {
  REQUIRE_TLS_RIG();
  struct Case {
    const char* what;
    bool present_wrong;      // a handler with another digest is there already
    bool bucket_matches;     // the bucket serves the expected bytes
    std::string expect_info;  // "" = success
    bool expect_hash_key;
  };
  // A stored handler with another digest is ignored and replaced only when the bucket bytes match;
  // otherwise nothing runs and the error names the hash.
  const std::vector<Case> cases = {
      {"absent, bucket wrong", false, false, "Missing or invalid task_handler_hash", false},
      {"present wrong, bucket right", true, true, "", true},
      {"present wrong, bucket wrong", true, false, "Missing or invalid task_handler_hash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TaskWorld w("task_digest");
    const std::string good = w.handler("good");
    const std::string evil = w.handler("evil");
    if (c.present_wrong) {
      ::mkdir(w.tm.settings_.handler_dir.c_str(), 0700);
      rig::write_file(w.handler_path("copy_direct"), evil);
    }
    // The task always expects good's digest, so serving evil makes the bucket download mismatch.
    w.serve("/bucket/copy_direct.py", c.bucket_matches ? good : evil);
    json t = w.task();
    t["task_handler_hash"] = sha256_hex(good);
    w.tm.handle_task(t);
    auto ups = w.updates();
    ASSERT_EQ(ups.size(), 2u);
    if (c.expect_info.empty()) {
      ASSERT_EQ(w.ran().size(), 3u);
      EXPECT_EQ(w.ran()[0], "good");
      EXPECT_EQ(ups[1]["status"], "success");
    } else {
      EXPECT_TRUE(w.ran().empty()) << "a handler ran";
      EXPECT_EQ(ups[1]["status"], "error");
      EXPECT_EQ(ups[1]["info"], c.expect_info);
    }
    // handler_hash appears in the outcome update only when a verified handler ran.
    EXPECT_EQ(ups[1].contains("handler_hash"), c.expect_hash_key);
  }
}

TEST(TasksRig, CandidatesInOrderAndReuse) {
  REQUIRE_TLS_RIG();
  TaskWorld w("task_cand");
  const int64_t build = w.tm.get_unix_ostrid_build_timestamp();
  const std::string hnew = w.handler("new"), hold = w.handler("old"), hfut = w.handler("future");
  const std::string dnew = sha256_hex(hnew), dold = sha256_hex(hold), dfut = sha256_hex(hfut);
  // Candidates are served under object_store/ostrid/task_handlers/<name>/<digest>.py.
  w.serve("/store/ostrid/task_handlers/copy_direct/" + dnew + ".py", hnew);
  w.serve("/store/ostrid/task_handlers/copy_direct/" + dold + ".py", hold);
  w.serve("/store/ostrid/task_handlers/copy_direct/" + dfut + ".py", hfut);
  json t = w.task();
  // The future key is dropped; build-5 sorts above build-100, so "new" is tried first, and when it
  // matches it is the only GET.
  t["task_handler_hashes"] = {{std::to_string(build - 100), dold},
                              {std::to_string(build - 5), dnew},
                              {std::to_string(build + 1000), dfut}};
  w.tm.handle_task(t);
  ASSERT_EQ(w.ran().size(), 3u);
  EXPECT_EQ(w.ran()[0], "new");
  EXPECT_EQ(w.gets(), std::vector<std::string>{"/store/ostrid/task_handlers/copy_direct/" + dnew + ".py"});
  auto ups = w.updates();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0]["handler_hash"], dnew);
  EXPECT_TRUE(ups[0].contains("ostrid_version"));

  // A second task finds the matching file and downloads nothing.
  w.web->clear_requests();
  ::unlink(w.marker.c_str());
  // The stored copy_direct.py already has dnew's digest, so no GET is made and "new" runs again.
  w.tm.handle_task(t);
  EXPECT_TRUE(w.gets().empty());
  EXPECT_EQ(w.ran().at(0), "new");
  EXPECT_EQ(w.updates().at(0)["handler_hash"], dnew);

  // A first candidate whose download does not match is passed over.
  w.web->clear_requests();
  // dnew's address now serves old's bytes, whose digest is not dnew, so that candidate is skipped
  // and dold's download, which matches, runs.
  w.serve("/store/ostrid/task_handlers/copy_direct/" + dnew + ".py", hold);
  ::unlink(w.handler_path("copy_direct").c_str());
  w.tm.handle_task(t);
  EXPECT_EQ(w.ran().at(0), "old");
  EXPECT_EQ(w.updates().at(0)["handler_hash"], dold);
}

TEST(TasksRig, UncheckedDigestsNeverRun) {
  REQUIRE_TLS_RIG();
  TaskWorld w("task_nocheck");
  const std::string h = w.handler("checked");
  const int64_t build = w.tm.get_unix_ostrid_build_timestamp();
  w.serve("/store/ostrid/task_handlers/copy_direct/" + sha256_hex(h) + ".py", h);
  // "do_not_check" comes first but is skipped; the checked one runs.
  json t = w.task();
  // build-1 sorts first, but "do_not_check" is skipped as a candidate, so the checked digest is
  // downloaded and reported.
  t["task_handler_hashes"] = {{std::to_string(build - 1), "do_not_check"}, {std::to_string(build - 2), sha256_hex(h)}};
  w.tm.handle_task(t);
  ASSERT_FALSE(w.ran().empty());
  EXPECT_EQ(w.updates().at(0)["handler_hash"], sha256_hex(h));

  // Fallback with "do_not_check": refused, nothing downloaded or run, even
  // with a handler file in place.
  TaskWorld v("task_nocheck2");
  ::mkdir(v.tm.settings_.handler_dir.c_str(), 0700);
  rig::write_file(v.handler_path("copy_direct"), v.handler("unchecked"));
  v.serve("/bucket/copy_direct.py", v.handler("unchecked"));
  json t2 = v.task();
  // With "do_not_check" as the single hash, even a handler already on disk is refused before any
  // GET, and the error update is sent.
  t2["task_handler_hash"] = "do_not_check";
  v.tm.handle_task(t2);
  EXPECT_TRUE(v.ran().empty());
  EXPECT_TRUE(v.gets().empty());
  ASSERT_EQ(v.updates().size(), 2u);
  EXPECT_EQ(v.updates()[1]["info"], "Missing or invalid task_handler_hash");
}

TEST(TasksRig, HostileInputSendsAndRunsNothing) {
  REQUIRE_TLS_RIG();
  TaskWorld w("task_hostile");
  const std::string h = w.handler("x");
  // Every GET path would answer with a matching handler, so only the task checks can account for
  // nothing being fetched.
  w.web->set_route("GET /*", {{"body", h}});
  // Bad names, a missing task_id and an empty op are each refused before any request, with no
  // status update either.
  for (const char* name : {"../x", "a/b", "x.py", ""}) {
    json t = w.task(name);
    t["task_handler_hash"] = sha256_hex(h);
    t["task_handler_hashes"] = {{"1000000000", sha256_hex(h)}};
    w.tm.handle_task(t);
  }
  json no_id = w.task();
  no_id.erase("task_id");
  w.tm.handle_task(no_id);
  json no_op = w.task();
  no_op["op"] = "";
  w.tm.handle_task(no_op);
  EXPECT_TRUE(w.web->requests().empty());
  EXPECT_TRUE(w.ran().empty());
  struct stat st;
  // The handler directory must not exist, proving that refusal happens before anything is written.
  EXPECT_NE(::stat(w.tm.settings_.handler_dir.c_str(), &st), 0) << "handler directory made for a refused task";
  // A task that is not an object throws invalid_argument instead of being ignored.
  EXPECT_THROW(w.tm.handle_task(json::array()), std::invalid_argument);
}

TEST(TasksRig, ContextReachesTheHandlerByteForByte) {
  REQUIRE_TLS_RIG();
  TaskWorld w("task_ctx");
  json t = w.bucket_task("ctx");
  // Quotes, $(...), backticks and a newline in the context must reach the handler as the exact
  // dump text; the shell handler then writes them to the marker file.
  t["task_ctx"] = {{"q", "it's"}, {"cmd", "$(touch /tmp/ostrid-pwned)`id`"}, {"nl", "a\nb"}, {"status", "mine"}};
  w.tm.handle_task(t);
  auto ran = w.ran();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[2], t["task_ctx"].dump());
  EXPECT_EQ(json::parse(ran[1])["update_url"], w.tm.settings_.update_url);
  auto ups = w.updates();
  ASSERT_EQ(ups.size(), 2u);
  // The context keys are merged into the first update, and its "status" overrides "processing";
  // the outcome update still says "success".
  EXPECT_EQ(ups[0]["status"], "mine");  // the context's value replaces "processing"
  EXPECT_EQ(ups[0]["nl"], "a\nb");
  EXPECT_EQ(ups[1]["status"], "success");
}

TEST(TasksRig, OutcomeByLastPieceOrStatus) {
  REQUIRE_TLS_RIG();
  struct Case {
    const char* tail;
    const char* status;
    const char* info;  // for errors
  };
  // Output of exactly "success" on stdout or stderr counts as success whatever the exit code; with
  // a newline it does not, and the error info is stderr then stdout, "err\nout\n".
  const std::vector<Case> cases = {
      {"printf success; exit 1", "success", nullptr},
      {"echo success; exit 1", "error", "success\n"},
      {"echo out; echo err >&2; exit 3", "error", "err\nout\n"},
      {"printf success >&2; exit 2", "success", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    TaskWorld w("task_outcome");
    json t = w.bucket_task("o", c.tail);
    w.tm.handle_task(t);
    auto ups = w.updates();
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[1]["status"], c.status);
    if (c.info) {
      EXPECT_EQ(ups[1]["info"], c.info);
    }
  }
}

// Output is read in pieces of at most 1023 bytes: a handler's last piece
// never starts inside a character, and a task that exited 0 is a success
// with its last pieces as its output, whatever bytes it printed (those that
// are not UTF-8 arrive as U+FFFD).
TEST(TasksRig, ExitZeroIsSuccessWhateverTheOutputBytes) {
  // The handler prints 1600 two-byte sequences, 3200 bytes and so more than one 1023-byte piece,
  // and 10 invalid pairs, 20 bytes, to stderr.
  REQUIRE_TLS_RIG();
  TaskWorld w("task_utf8");
  w.tm.handle_task(
      w.bucket_task("u", "printf '\xC3\xA9%.0s' $(seq 1600); printf '\\377\\376%.0s' $(seq 10) >&2; exit 0"));
  auto ups = w.updates();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[1]["status"], "success") << ups[1].dump();
  ASSERT_TRUE(ups[1]["info"].is_string());
  // info holds the streams as a JSON string, so it is parsed again to reach std_out and std_err.
  const json info = json::parse(ups[1]["info"].get<std::string>());
  // Made only of `ch`, at least once.
  auto only = [](const std::string& text, const std::string& ch) {
    std::string same;
    while (same.size() < text.size()) same += ch;
    return !text.empty() && text == same;
  };
  EXPECT_TRUE(only(info["std_out"], "\xC3\xA9")) << info.dump();
  // Each of the 20 invalid bytes becomes its own three-byte U+FFFD, giving 20 replacements.
  EXPECT_EQ(info["std_err"], [] {
    std::string r;
    for (int i = 0; i < 20; ++i) r += "\xEF\xBF\xBD";
    return r;
  }());
}

TEST(TasksRig, SwapBetweenCheckAndRunHasNoEffect) {
  REQUIRE_TLS_RIG();
  TaskWorld w("task_swap");
  const std::string good = w.handler("verified");
  w.serve("/bucket/copy_direct.py", good);
  json t = w.task();
  t["task_handler_hash"] = sha256_hex(good);
  // before_run overwrites the stored handler after verification; the marker still shows
  // "verified", so the run does not use the file that was swapped in.
  w.tm.settings_.before_run = [&] { rig::write_file(w.handler_path("copy_direct"), w.handler("swapped")); };
  w.tm.handle_task(t);
  ASSERT_EQ(w.ran().size(), 3u);
  EXPECT_EQ(w.ran()[0], "verified");
}

TEST(TasksRig, RefusedAndStalledAddresses) {
  REQUIRE_TLS_RIG();
  // An http update address: nothing is sent, nothing crashes.
  {
    TaskWorld w("task_http");
    json t = w.bucket_task("h");
    // An http update address makes every status PUT be skipped, and the task still completes
    // without error.
    t["update_url"] = "http://127.0.0.1:" + std::to_string(w.web->port()) + "/update/x";
    w.tm.handle_task(t);
    EXPECT_TRUE(w.updates().empty());
  }
  // An http or blank-holding bucket, and a stalled one: no handler.
  for (const std::string& bucket : {std::string("http://127.0.0.1:1/x.py"), std::string("https://a b/x.py"), std::string("STALL")}) {
    // An http bucket, a bucket containing a space and a download stalled for 30 seconds must all
    // end with the same pull error and no run.
    SCOPED_TRACE(bucket);
    TaskWorld w("task_bucket");
    // With a 2 second download limit, the stalled case must return well within 20 seconds.
    w.tm.settings_.download_max_time = 2;
    json t = w.task();
    t["task_handler_hash"] = sha256_hex("x");
    if (bucket == "STALL") {
      w.web->set_route("GET /slow.py", {{"body", "x"}, {"stall_seconds", 30}});
      t["bucket_url"] = w.web->base_url() + "/slow.py";
    } else {
      t["bucket_url"] = bucket;
    }
    auto t0 = std::chrono::steady_clock::now();
    w.tm.handle_task(t);
    // Measures the whole handle_task call, including both updates.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    auto ups = w.updates();
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[1]["info"], "Unable to pull task handler file");
    EXPECT_TRUE(w.ran().empty());
  }
}

// A task that names its own update address gets every update there, and the
// handler is told that address; the default one hears nothing.
TEST(TasksRig, OwnUpdateAddressWinsOverTheDefault) {
  REQUIRE_TLS_RIG();
  TaskWorld w("task_own_update");
  json t = w.bucket_task("own");
  // Both the processing and outcome updates go to the task's own address, and the handler's info
  // JSON carries it as update_url.
  t["update_url"] = w.web->base_url() + "/update/own";
  w.tm.handle_task(t);
  auto own = w.web->requests("PUT", "/update/own");
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(json::parse(own[1]["body"].get<std::string>())["status"], "success");
  EXPECT_TRUE(w.web->requests("PUT", "/update/default").empty());
  ASSERT_EQ(w.ran().size(), 3u);
  EXPECT_EQ(json::parse(w.ran()[1])["update_url"], w.web->base_url() + "/update/own");
}

TEST(TasksRig, UpdateBodiesCompactSortedWithTheMachineKey) {
  REQUIRE_TLS_RIG();
  TaskWorld w("task_body");
  json t = w.bucket_task("b");
  rig::LogCapture log;
  w.tm.handle_task(t);
  auto reqs = w.web->requests("PUT", "/update/default");
  ASSERT_EQ(reqs.size(), 2u);
  const std::string body = reqs[0]["body"].get<std::string>();
  // The body is compact JSON with keys sorted, the context merged in and the machine key added.
  EXPECT_EQ(body,
            "{\"k\":\"v\",\"machine_api_key\":\"machine-key-0123456789abcdef\",\"op\":\"run\",\"status\":\"processing\","
            "\"task_id\":77,\"task_name\":\"copy_direct\"}");
  // The JSON body is sent with a form-urlencoded content type, and the machine key must not appear
  // in the log.
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(log.text().find("machine-key-0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tarn
