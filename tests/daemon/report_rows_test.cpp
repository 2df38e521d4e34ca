// Timer rows of the host reports run through the daemon's own table: the disk
// timing rows (hdparm, dd) through sudo and the text-to-JSON script, the
// uptime and local-address rows, and the machine snapshot to the web API.
// Programs the host lacks (hdparm, a disk to time) are stand-ins first on
// PATH; sudo is the host-tools stand-in, which keeps PATH (the real one's
// secure_path would not).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/Ostrid.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/ignore_sigchld.h"
#include "tests/support/path_front.h"
#include "tests/support/rig.h"
#include "tests/support/web_standin.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using testing::DaemonDirs;
using testing::PeerLink;

constexpr const char* kDrive = "/dev/standin-sdz9";

class ReportRows : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<DaemonDirs>("report_rows");
    bin_ = d_->dir + "/bin";
    ::mkdir(bin_.c_str(), 0755);
    const std::string standins = std::string(OSTRID_SOURCE_DIR) + "/tests/standins/";
    ASSERT_EQ(::symlink((standins + "host_tools.py").c_str(), (bin_ + "/sudo").c_str()), 0);
    d_->install_report_script();
    // Each stand-in appends "NAME ARGS" to calls.log; rm removes nothing.
    tool("hdparm",
         "printf '\\n%s:\\n Timing buffered disk reads: 1024 MB in  3.00 seconds = 341.33 MB/sec\\n' \"$2\"");
    tool("dd",
         "printf '16384+0 records in\\n16384+0 records out\\n268435456 bytes (268 MB, 256 MiB) copied, 0.512 s, "
         "524 MB/s\\n' >&2");
    tool("rm", ":");
    path_ = std::make_unique<rig::PathFront>(bin_);

    o_ = std::make_unique<Ostrid>(d_->conf(), false, d_->seams());
    link_ = std::make_unique<PeerLink>(*o_);
    int rsync = 0, diff = 0, conlist = 0, imglist = 0, phone = 0;
    o_->init_polling_timer_table(kDrive, table_, rsync, diff, conlist, imglist, phone);
  }
  void TearDown() override {
    path_.reset();
    link_.reset();
    o_.reset();
    d_.reset();
  }

  void tool(const std::string& name, const std::string& body) {
    const std::string path = bin_ + "/" + name;
    rig::write_file(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + bin_ + "/calls.log'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> calls(const std::string& file = "calls.log") const {
    std::istringstream in(rig::read_file(bin_ + "/" + file));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The job of the row named `name`.
  bool run_row(const std::string& name) {
    for (auto& row : table_)
      if (row.name == name) return row.pcmd_();
    ADD_FAILURE() << "no row " << name;
    return false;
  }
  // The next message the daemon sent to its controller.
  json next_message() {
    const std::string line = link_->read_line(30000);
    if (line.front() != '{') {
      ADD_FAILURE() << "no message: " << line;
      return json();
    }
    return json::parse(line);
  }

  std::unique_ptr<DaemonDirs> d_;
  std::string bin_;
  std::unique_ptr<rig::PathFront> path_;
  std::unique_ptr<Ostrid> o_;
  std::unique_ptr<PeerLink> link_;
  std::vector<option> table_;
};

TEST_F(ReportRows, DiskTimingRowsRunUnderSudoAndSendTheScriptsJson) {
  rig::IgnoreSigchld daemon_disposition;
  EXPECT_TRUE(run_row("hdparm_timing_f"));  // done at once; the report follows from its thread
  EXPECT_EQ(next_message(),
            (json{{"type", "hdparm_timing2"},
                  {"msg", {{"timing", "1024 MB in  3.00 seconds"}, {"rate", 341.33}, {"unit", "MB/sec"}}}}));
  EXPECT_EQ(calls(), std::vector<std::string>{std::string("hdparm -t ") + kDrive});

  EXPECT_TRUE(run_row("dd_timing_f"));
  EXPECT_EQ(next_message(),
            (json{{"type", "dd_timing2"},
                  {"msg", {{"bytes", 268435456}, {"seconds", 0.512}, {"rate", 524.0}, {"unit", "MB/s"}}}}));
  // Written, read back with a sync, both files removed: each through sudo.
  const std::vector<std::string> dd_calls = {
      "dd if=/dev/zero of=/var/lib/docker/tmpfile0 iflag=nocache bs=16KB count=16k",
      "dd if=/var/lib/docker/tmpfile0 of=/var/lib/docker/tmpfile1 iflag=nocache conv=fdatasync bs=16KB count=16k",
      "rm /var/lib/docker/tmpfile0", "rm /var/lib/docker/tmpfile1"};
  auto all = calls();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()), dd_calls);
  auto sudo = calls("host_tools_calls.log");
  ASSERT_EQ(sudo.size(), 5u);
  for (std::size_t i = 0; i < sudo.size(); ++i) {
    json call = json::parse(sudo[i]);
    ASSERT_GE(call.size(), 2u);
    EXPECT_EQ(call[0], "sudo");
    EXPECT_EQ(all[i].rfind(call[1].get<std::string>() + " ", 0), 0u) << all[i] << " not run by sudo";
  }
}

TEST_F(ReportRows, UptimeAndLocalAddressRowsSendTheCommandText) {
  rig::IgnoreSigchld daemon_disposition;
  EXPECT_TRUE(run_row("uptime_f"));
  json up = next_message();
  EXPECT_EQ(up["type"], "uptime");
  ASSERT_TRUE(up["msg"].is_string()) << up;
  const std::string text = up["msg"].get<std::string>();
  EXPECT_NE(text.find(" up "), std::string::npos) << text;
  EXPECT_NE(text.find("load average"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n') << "the output as it is, newline included";

  EXPECT_TRUE(run_row("local_ips_f"));
  std::string ips;
  rig::sh("hostname -I", &ips);  // no status to be had here: SIGCHLD is ignored
  ASSERT_FALSE(ips.empty());
  EXPECT_EQ(next_message(), (json{{"type", "local_ips"}, {"msg", ips}}));
}

TEST_F(ReportRows, SnapshotRowPostsTheMachineKey) {
  ::standin::WebStandin web(d_->dir);
  rig::IgnoreSigchld daemon_disposition;  // after the stand-in: its end waits for it
  o_->webserver_base_ = web.base_url();
  const std::string path = "/api/v0/daemon/machine_snapshot/";
  web.set_route("POST " + path, {{"status", 200}, {"body", "ok"}});
  EXPECT_TRUE(run_row("machine_snapshot_f"));
  auto reqs = web.requests("POST", path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], json({{"machine_api_key", o_->machine_id_}}).dump());
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(o_->machine_id_.size(), 64u);
  // A refused snapshot fails the row, so it runs again after its short interval.
  web.set_route("POST " + path, {{"status", 500}});
  EXPECT_FALSE(run_row("machine_snapshot_f"));
  EXPECT_EQ(web.requests("POST", path).size(), 2u);
  EXPECT_EQ(link_->take(), "") << "the snapshot goes to the web API only";
}

}  // namespace
}  // namespace tarn
