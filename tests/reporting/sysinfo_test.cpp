// The system report, the image report and the machine-info checksum: the
// "sysinfo" body for port ranges and host_ipaddr texts, a failing sysinfo
// call; ImgList2 with an empty list and with labels that are shell syntax,
// through the text-to-JSON stand-in; the checksum request against the web
// stand-in (a GET whose body is the machine id on standard input, no content
// type) and its answers; the machine id in no log line and on no command line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "daemon/Ostrid.h"
#include "foundation/fileutil.h"
#include "reporting/sysinfo.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/web_standin.h"

namespace fakesys {
// A record whose sysinfo call the test decides.
struct Rec {
  // Return code that sysinfo_call hands back; only 0 makes it fill the record, so any other value
  // leaves the three counters at their zero defaults.
  int rc = 0;
  unsigned long totalram = 0, freeram = 0;
  long uptime = 0;
};
// Fills the fixed values 1000, 400 and 77 only when rc is 0, which lets the tests compare the JSON
// body against exact numbers, or see what a failed call produces.
inline int sysinfo_call(Rec& r) {
  if (r.rc == 0) {
    r.totalram = 1000;
    r.freeram = 400;
    r.uptime = 77;
  }
  return r.rc;
}
}  // namespace fakesys

namespace tarn {
namespace {

using json = nlohmann::json;

// Each row pairs a port range and an optional host_ipaddr file content with the expected keys; a
// null expectation means the key must be absent from the body.
TEST(GatherSysInfo, PortRangeAndAddressVariants) {
  rig::TempDir dir("sysinfo");
  const std::string ip = dir.path + "/host_ipaddr";
  struct Row {
    std::pair<int, int> range;
    std::optional<std::string> file;
    json want_ports;  // null: none
    json want_ip;     // null: none
  };
  // The rows show the rules: a range of 40000..40100 gives start 40000 and count 101 (40100 -
  // 40000 + 1), while a range starting at 0 or -1 gives no port keys; the address is trimmed, 4
  // and 31 characters are accepted, but 3 and 40 characters and an empty file are not.
  const std::vector<Row> rows = {
      {{-1, -1}, std::nullopt, nullptr, nullptr},
      {{40000, 40100}, std::string("203.0.113.7\n"), json{40000, 101}, "203.0.113.7"},
      {{0, 10}, std::string("  10.1.2.3  "), nullptr, "10.1.2.3"},
      {{1, 1}, std::string("1.2"), json{1, 1}, nullptr},                     // 3 characters
      {{1, 1}, std::string("1.2."), json{1, 1}, "1.2."},                     // 4 characters
      {{1, 1}, std::string(31, '9'), json{1, 1}, std::string(31, '9')},      // 31
      {{1, 1}, std::string(40, '9'), json{1, 1}, nullptr},                   // too long
      {{1, 1}, std::string(""), json{1, 1}, nullptr},
  };
  for (const auto& r : rows) {
    ::unlink(ip.c_str());
    // The file is removed before each row so the previous row's address cannot leak into a row
    // that has no file; rows with no content leave it absent.
    if (r.file) rig::write_file(ip, *r.file);
    fakesys::Rec rec;
    // The temporary directory doubles as the disk path, so the disk total must come out positive
    // in every row.
    json body = gather_sys_info(r.range, rec, get_deflog(), ip, dir.path);
    SCOPED_TRACE(body.dump());
    EXPECT_GT(body["disk_total_space"].get<int64_t>(), 0);
    EXPECT_EQ(body["totalram"], 1000u);
    EXPECT_EQ(body["freeram"], 400u);
    EXPECT_EQ(body["uptime"], 77);
    if (r.want_ports.is_null()) {
      EXPECT_FALSE(body.contains("direct_port_start"));
      EXPECT_FALSE(body.contains("direct_port_count"));
    } else {
      EXPECT_EQ(body["direct_port_start"], r.want_ports[0]);
      EXPECT_EQ(body["direct_port_count"], r.want_ports[1]);
    }
    if (r.want_ip.is_null())
      EXPECT_FALSE(body.contains("public_ipaddr"));
    else
      EXPECT_EQ(body["public_ipaddr"], r.want_ip);
  }
}

// When the sysinfo call fails, the body keeps only the two disk keys, and a directory that does
// not exist gives -1 for both of them.
TEST(GatherSysInfo, FailedCallKeepsOnlyTheDiskKeysAndMissingDiskIsMinusOne) {
  fakesys::Rec rec;
  rec.rc = -1;
  rig::LogCapture logs;
  json body = gather_sys_info({40000, 40100}, rec, get_deflog(), "/nonexistent/ip", "/nonexistent/docker");
  // The exact equality also proves that no port or address keys are added after a failed call,
  // even though a valid range was passed.
  EXPECT_EQ(body, (json{{"disk_avail_space", -1}, {"disk_total_space", -1}}));
  EXPECT_NE(logs.text().find("sysinfo(.) returned -1"), std::string::npos);
}

TEST(GatherSysInfo, RealRecord) {
  // Passing a real struct sysinfo shows that gather_sys_info writes into the caller's record,
  // because the body's totalram must equal the field read back from info afterwards.
  struct sysinfo info {};
  json body = gather_sys_info({-1, -1}, info, get_deflog(), "/nonexistent/ip", "/");
  EXPECT_GT(body["totalram"].get<uint64_t>(), 0u);
  EXPECT_EQ(body["totalram"].get<uint64_t>(), info.totalram);
}

// A checksum is returned only for a JSON object whose "checksum" is a string; a number, empty
// text, invalid JSON, an array or a differently named key all give no value.
TEST(ChecksumAnswer, Table) {
  EXPECT_EQ(checksum_from_answer(R"({"checksum":"x"})"), "x");
  EXPECT_FALSE(checksum_from_answer(R"({"checksum":5})"));
  EXPECT_FALSE(checksum_from_answer(""));
  EXPECT_FALSE(checksum_from_answer("not json"));
  EXPECT_FALSE(checksum_from_answer(R"(["checksum"])"));
  EXPECT_FALSE(checksum_from_answer(R"({"sum":"x"})"));
}

TEST(ChecksumRequest, IdOnlyInTheBody) {
  const std::string id = std::string(64, 'a');
  for (const auto& a : checksum_request_argv("https://w.example", std::string(64, '0')))
    EXPECT_EQ(a.find(id), std::string::npos);
  // The request body is a JSON object whose only key is machine_api_key, holding the id unchanged.
  EXPECT_EQ(json::parse(checksum_request_body(id)), (json{{"machine_api_key", id}}));
}

// A daemon in its own directories, its sends going to a peer the test reads.
class ReportDaemon : public ::testing::Test {
 protected:
  // Each test gets its own directories, a daemon built on them and a peer link that captures
  // whatever the daemon sends.
  void SetUp() override {
    d_ = std::make_unique<testing::DaemonDirs>("reports");
    o_ = std::make_unique<Ostrid>(d_->conf(), false, d_->seams());
    // The id ends in the recognisable "SECRETID", so the log checks can search for it without
    // depending on the rest of the id.
    o_->machine_id_ = std::string(40, 'k') + "SECRETID";
    // The image-list file is written into this directory, which is where the ImgList2 tests read
    // ostrid_imglist2.json.
    o_->diag_dir_ = d_->dir;
    // SendImgList2 passes its text through this script, whose output becomes msg.text in the sent
    // message.
    o_->script_path_ = std::string(OSTRID_SOURCE_DIR) + "/tests/standins/otxt_tojson.py";
    peer_ = std::make_unique<testing::PeerLink>(*o_);
  }
  json message() {
    std::string line = peer_->read_line(20000);
    // Parsing without exceptions turns a malformed line into a discarded value, so a bad line
    // becomes a test failure that shows the line, not a crash.
    auto j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    return j;
  }

  std::unique_ptr<testing::DaemonDirs> d_;
  std::unique_ptr<Ostrid> o_;
  std::unique_ptr<testing::PeerLink> peer_;
};

TEST_F(ReportDaemon, ImgList2WithAnEmptyList) {
  o_->local_img_inspect_ = "[]";
  EXPECT_TRUE(o_->SendImgList2());
  // An empty inspect list is still written to the file and sent as the text "[]".
  EXPECT_EQ(rig::read_file(d_->dir + "/ostrid_imglist2.json"), "[]");
  json m = message();
  EXPECT_EQ(m["type"], "ImgList2");
  EXPECT_EQ(m["msg"]["text"], "[]");
}

// The labels contain quotes, $(...) and backticks that would create the marker file if they were
// ever run by a shell; the last check proves the file was never made.
TEST_F(ReportDaemon, ImgList2LabelsAreNeverShellText) {
  const std::string marker = d_->dir + "/pwned";
  json inspect = json::array({{{"Id", "sha256:1"},
                               {"Config",
                                {{"Labels",
                                  {{"a", "it's \"quoted\""},
                                   {"b", "$(touch " + marker + ")"},
                                   {"c", "`touch " + marker + "`'; touch " + marker + "; '"}}}}}}});
  // The text is given indented, but the file must contain the compact dump, so the text is parsed
  // and rewritten before it is stored.
  o_->local_img_inspect_ = inspect.dump(2);
  EXPECT_TRUE(o_->SendImgList2());
  json m = message();
  EXPECT_EQ(m["type"], "ImgList2");
  // Parsing the sent text back must give the original array, meaning the script received every
  // label byte unchanged.
  EXPECT_EQ(json::parse(m["msg"]["text"].get<std::string>()), inspect) << "the script got the text unchanged";
  EXPECT_EQ(rig::read_file(d_->dir + "/ostrid_imglist2.json"), inspect.dump());
  EXPECT_EQ(::access(marker.c_str(), F_OK), -1);
}

TEST_F(ReportDaemon, ImgList2WithTextThatIsNoJsonSendsNothing) {
  o_->local_img_inspect_ = "[not json";
  rig::LogCapture logs;
  // Text that is not JSON still makes SendImgList2 return true; the failure shows only as a logged
  // exception, and nothing reaches the peer within the 200 wait.
  EXPECT_TRUE(o_->SendImgList2());
  EXPECT_NE(logs.text().find("exception SendImgList2: "), std::string::npos);
  EXPECT_EQ(peer_->take(200), "");
}

TEST_F(ReportDaemon, SysinfoIsSent) {
  o_->port_first_ = 40000;
  o_->port_last_ = 40100;
  // The address file is read from the daemon's state directory, and the trailing newline is
  // dropped before it is sent.
  rig::write_file(d_->state + "/host_ipaddr", "198.51.100.9\n");
  EXPECT_TRUE(o_->send_sys_info());
  json m = message();
  EXPECT_EQ(m["type"], "sysinfo");
  EXPECT_EQ(m["msg"]["direct_port_start"], 40000);
  EXPECT_EQ(m["msg"]["direct_port_count"], 101);
  EXPECT_EQ(m["msg"]["public_ipaddr"], "198.51.100.9");
  // The sent totalram must equal the daemon's own sys_info_ record, so the message reports the
  // record that the daemon keeps.
  EXPECT_EQ(m["msg"]["totalram"], o_->sys_info_.totalram);
}

TEST_F(ReportDaemon, ChecksumRequestAndAnswers) {
  standin::WebStandin web(d_->dir);
  o_->webserver_base_ = web.base_url();
  rig::write_file(d_->state + "/send_mach_info.py", "print('hello')\n");
  // The local hash that VerifySendMachInfo logs and sends as checksum_sha256 must be this digest
  // of the script file.
  const std::string digest = hash_file(d_->state + "/send_mach_info.py");
  struct Row {
    json answer;
    std::string want;
  };
  // Only a string checksum produces the "Extracted" log; a numeric checksum and an empty body both
  // take the "null response" path.
  const std::vector<Row> rows = {
      {{{"status", 200}, {"body", {{"checksum", "x"}}}}, "Extracted checksum: 'x'"},
      {{{"status", 200}, {"body", {{"checksum", 5}}}}, "received null response, skipping checksum verification"},
      {{{"status", 200}, {"body", ""}}, "received null response, skipping checksum verification"},
  };
  for (const auto& r : rows) {
    web.clear_requests();
    // Requests are cleared and the answer is replaced on each pass, so each row expects exactly
    // one new GET.
    web.set_route("GET /api/v0/daemon/files/checksum/", r.answer);
    std::string text;
    {
      // The capture is scoped, so the log text contains only what this one VerifySendMachInfo call
      // wrote.
      rig::LogCapture logs;
      o_->VerifySendMachInfo();
      text = logs.text();
    }
    EXPECT_NE(text.find("VerifySendMachInfo local hash " + digest), std::string::npos) << text;
    EXPECT_NE(text.find(r.want), std::string::npos) << text;
    // The id must appear neither in the log nor, through the checks below, anywhere except the
    // JSON body of the GET.
    EXPECT_EQ(text.find("SECRETID"), std::string::npos) << "the machine id was logged";
    auto reqs = web.requests("GET", "/api/v0/daemon/files/checksum/");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()), (json{{"machine_api_key", o_->machine_id_}}));
    // The digest and file name travel in the query string, not in the body.
    EXPECT_NE(reqs[0]["query"].get<std::string>().find("checksum_sha256=" + digest), std::string::npos);
    EXPECT_NE(reqs[0]["query"].get<std::string>().find("filename=send_mach_info.py"), std::string::npos);
    // The GET carries a body but no content-type header.
    EXPECT_FALSE(reqs[0]["headers"].contains("content-type"));
  }
}

// Without send_mach_info.py in the state directory, no hash is logged and no request reaches the
// server.
TEST_F(ReportDaemon, ChecksumWithoutTheScriptAsksNothing) {
  standin::WebStandin web(d_->dir);
  o_->webserver_base_ = web.base_url();
  rig::LogCapture logs;
  o_->VerifySendMachInfo();
  EXPECT_TRUE(web.requests().empty());
  EXPECT_EQ(logs.text().find("VerifySendMachInfo local hash"), std::string::npos);
}

}  // namespace
}  // namespace tarn
