// The instance statistics: which instances a pass reports, the forwarding
// port read beneath a hostile layer, the network totals across restarts and
// the one-worker-per-instance gate, the docker runs shared by a pass, the
// disk figure through du's partial errors; real-engine round trips.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Ostrid.h"
#include "instances/docker_time.h"
#include "reporting/stats.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

using json = nlohmann::json;

Container inst(const std::string& name, const std::string& status, std::vector<int32_t> gpus = {}) {
  Container c;
  c.name_ = name;
  c.status_ = status;
  c.gpu_idxs_ = std::move(gpus);
  return c;
}

struct Maps {
  std::map<int, float> util, temp, mem;
  std::map<std::string, float> su, st, sm;
  StatsMaps view() { return StatsMaps{util, temp, mem, su, st, sm}; }
};

TEST(StatsSelection, ProbabilityAndDraws) {
  Maps m;
  m.util = {{0, 50}, {1, 70}};
  m.temp = {{0, 60}, {1, 80}};
  std::vector<Container> conts = {inst("C.1", "running", {0, 1}), inst("C.2", "exited"), inst("C.3", "running")};
  int draws = 0;
  // First pass: every running instance never reported is picked even by a
  // draw just below 1; an exited one never.
  auto picked = select_for_stats(conts, m.view(), [&] {
    ++draws;
    return 0.999f;
  });
  EXPECT_EQ(draws, 3);  // one draw per instance, running or not
  EXPECT_EQ(picked, (std::set<std::string>{"C.1", "C.3"}));
  EXPECT_NEAR(m.su["C.1"], 60.0f, 1e-3);
  EXPECT_NEAR(m.st["C.1"], 70.0f, 1e-3);
  EXPECT_FALSE(m.su.count("C.2"));

  // Unchanged figures: p is exactly 0.1f; picked only by a draw below it.
  EXPECT_EQ(stats_pick_probability(true, 60, 60, 70, 70), 0.1f);
  EXPECT_EQ(stats_pick_probability(false, 0, 10000, 0, 10000), 0.0f);
  EXPECT_GT(stats_pick_probability(true, 0, 10000, 0, 10000), 1.0f);
  picked = select_for_stats(conts, m.view(), [] { return 0.1f; });
  EXPECT_TRUE(picked.empty());
  picked = select_for_stats(conts, m.view(), [] { return 0.0999f; });
  EXPECT_EQ(picked, (std::set<std::string>{"C.1", "C.3"}));
  // A changed utilisation raises the chance.
  m.util[0] = 90;
  EXPECT_GT(stats_pick_probability(true, 80, 60, 70, 70), 0.3f);
  picked = select_for_stats(conts, m.view(), [] { return 0.3f; });
  EXPECT_EQ(picked, std::set<std::string>{"C.1"});
}

TEST(StatsSelection, PassSendsPickedAndChangedPortsOfRunningInstances) {
  rig::TempDir root("stats_pass");
  auto with_layer = [&](Container c, const std::string& port) {
    c.writeable_path_ = root.path + "/" + c.name_;
    ::mkdir(c.writeable_path_.c_str(), 0755);
    ::mkdir((c.writeable_path_ + "/etc").c_str(), 0755);
    if (!port.empty()) rig::write_file(c.writeable_path_ + "/etc/forward_port2", port);
    return c;
  };
  Maps m;
  std::vector<Container> conts = {with_layer(inst("C.11", "running"), "41000"),
                                  with_layer(inst("C.12", "exited"), "42000"),
                                  with_layer(inst("C.13", "running"), "")};
  std::map<std::string, std::string> ports;
  auto names = [](const std::vector<StatsPick>& picks) {
    std::vector<std::string> out;
    for (const auto& p : picks) out.push_back(p.cont->name_ + "=" + p.fwd_port);
    return out;
  };
  // Never sent: picked by chance whatever the draw; not running: never.
  EXPECT_EQ(names(stats_pass(conts, m.view(), [] { return 0.999f; }, ports)),
            (std::vector<std::string>{"C.11=41000", "C.13="}));
  // The pass records no port: that is the hand-out's (submit_stats) once a
  // worker took the report.
  EXPECT_TRUE(ports.empty());
  ports = {{"C.11", "41000"}, {"C.13", ""}};
  // Unchanged and not drawn: nothing.
  EXPECT_TRUE(stats_pass(conts, m.view(), [] { return 0.5f; }, ports).empty());
  // A changed port forces a report without a lucky draw; so does a new one,
  // and it stays a change until it was handed out.
  rig::write_file(conts[0].writeable_path_ + "/etc/forward_port2", "41002");
  rig::write_file(conts[2].writeable_path_ + "/etc/forward_port2", "43000");
  for (int pass = 0; pass < 2; ++pass)
    EXPECT_EQ(names(stats_pass(conts, m.view(), [] { return 0.5f; }, ports)),
              (std::vector<std::string>{"C.11=41002", "C.13=43000"}));
  EXPECT_EQ(ports.at("C.11"), "41000");
}

TEST(StatsForwardPort, HostileLayersGiveNothing) {
  rig::TempDir host("fwd_host");
  const std::string secret = host.path + "/shadow";
  rig::write_file(secret, "root:secret-hash\n");
  struct Case {
    const char* what;
    std::function<void(const std::string& layer)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", "41022"); }, "41022"},
      {"missing", [](const std::string&) {}, ""},
      {"link to a host file", [&](const std::string& l) { ::symlink(secret.c_str(), (l + "/etc/forward_port2").c_str()); }, ""},
      {"linked /etc",
       [&](const std::string& l) {
         rig::sh("rm -rf '" + l + "/etc'");
         ::mkdir((host.path + "/etc").c_str(), 0755);
         rig::write_file(host.path + "/etc/forward_port2", "99");
         ::symlink((host.path + "/etc").c_str(), (l + "/etc").c_str());
       },
       ""},
      {"FIFO", [](const std::string& l) { ::mkfifo((l + "/etc/forward_port2").c_str(), 0644); }, ""},
      {"directory", [](const std::string& l) { ::mkdir((l + "/etc/forward_port2").c_str(), 0755); }, ""},
      {"1 MiB", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", std::string(1 << 20, '7')); }, ""},
      {"65 bytes", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", std::string(65, '7')); }, ""},
      // Only a port number is reported: the message to the controller never
      // carries a renter's other bytes.
      {"not UTF-8", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", "\xff\xfe"); }, ""},
      {"port and more", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", "41022\xff"); }, ""},
      {"line end", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", "41022\n"); }, ""},
      {"quote", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", "1\""); }, ""},
      {"above 65535", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", "65536"); }, ""},
      {"zero", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", "0"); }, ""},
      {"leading zero", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", "041022"); }, ""},
      {"sign", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", "+41022"); }, ""},
      {"highest", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", "65535"); }, "65535"},
      {"lowest", [](const std::string& l) { rig::write_file(l + "/etc/forward_port2", "1"); }, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::TempDir layer("fwd_layer");
    ::mkdir((layer.path + "/etc").c_str(), 0755);
    c.make(layer.path);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_forward_port(layer.path), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  EXPECT_EQ(read_forward_port(""), "");
}

TEST(StatsTotals, RestartsCountOnceAndTotalsNeverFall) {
  json report = json::object();
  // First report of a run.
  EXPECT_EQ(bw_fold(report, "C.1", 1000, 10, 20), (std::pair<double, double>(10, 20)));
  // Same run, counters grow: no accumulation (also after a daemon restart,
  // which only re-reads the file).
  EXPECT_EQ(bw_fold(report, "C.1", 1000, 15, 25), (std::pair<double, double>(15, 25)));
  json again = json::parse(report.dump());
  EXPECT_EQ(bw_fold(again, "C.1", 1000, 16, 26), (std::pair<double, double>(16, 26)));
  // Restart: the last counters join the accumulated ones, once.
  EXPECT_EQ(bw_fold(report, "C.1", 2000, 1, 2), (std::pair<double, double>(16, 27)));
  EXPECT_EQ(bw_fold(report, "C.1", 2000, 3, 4), (std::pair<double, double>(18, 29)));
  EXPECT_EQ(report["C.1"], (json{{"acc_bwd", 25.0}, {"acc_bwu", 15.0}, {"last_bwd", 4.0}, {"last_bwu", 3.0}, {"started", 2000}}));
  // A restart whose key is smaller (a month end) counts too.
  EXPECT_EQ(bw_fold(report, "C.1", 1500, 1, 1), (std::pair<double, double>(19, 30)));
  // Counters that fall under the same key can only be a new run.
  EXPECT_EQ(bw_fold(report, "C.1", 1500, 0, 0), (std::pair<double, double>(19, 30)));
  // Other instances are untouched.
  bw_fold(report, "C.2", 7, 1, 1);
  EXPECT_EQ(report["C.1"]["acc_bwu"], 19.0);
}

TEST(StatsTotals, StartKeyKeepsTheOldArithmetic) {
  long long a = bw_start_key("2026-01-31T23:59:59.5Z");
  long long b = bw_start_key("2026-01-31T23:59:59.123456789Z");
  EXPECT_EQ(a, b);
  EXPECT_LT(bw_start_key("2026-01-31T10:00:00.0Z"), bw_start_key("2026-01-31T10:00:01.0Z"));
  EXPECT_THROW(bw_start_key("yesterday"), std::runtime_error);
}

TEST(StatsTotals, FileIsRewrittenWholeAndATornOneMovedAside) {
  rig::TempDir dir("bw_file");
  const std::string file = dir.path + "/bw_report";
  std::string started = "2026-03-01T10:00:00.0Z";
  int inspects = 0;
  ArgvRunner run = [&](const std::vector<std::string>& argv) {
    ++inspects;
    EXPECT_EQ(argv, (std::vector<std::string>{"docker", "container", "inspect", "C.5"}));
    return ExecOut{0, json::array({{{"State", {{"StartedAt", started}}}}}).dump(), ""};
  };
  EXPECT_EQ(get_actual_bw_and_update("C.5", 100, 200, file, run), (std::pair<double, double>(100, 200)));
  json f = json::parse(rig::read_file(file));
  EXPECT_EQ(rig::read_file(file), f.dump());  // compact, keys sorted
  started = "2026-03-01T11:00:00.0Z";
  EXPECT_EQ(get_actual_bw_and_update("C.5", 5, 6, file, run), (std::pair<double, double>(105, 206)));

  // A torn file: moved aside with an error, totals start afresh.
  rig::write_file(file, "{\"C.5\":{\"acc_bwd\":1");
  EXPECT_EQ(get_actual_bw_and_update("C.5", 7, 8, file, run), (std::pair<double, double>(7, 8)));
  std::string ls;
  rig::sh("ls '" + dir.path + "'", &ls);
  EXPECT_NE(ls.find("bw_report.bad-"), std::string::npos) << ls;
  EXPECT_EQ(json::parse(rig::read_file(file))["C.5"]["last_bwu"], 7.0);
  // A member missing a number counts as torn too.
  rig::write_file(file, "{\"C.5\":{\"started\":1}}");
  EXPECT_EQ(get_actual_bw_and_update("C.5", 9, 9, file, run), (std::pair<double, double>(9, 9)));

  // Docker does not answer: raw counters, file untouched.
  const std::string before = rig::read_file(file);
  ArgvRunner fail = [](const std::vector<std::string>&) { return ExecOut{1, "", "Cannot connect"}; };
  EXPECT_EQ(get_actual_bw_and_update("C.5", 3, 4, file, fail), (std::pair<double, double>(3, 4)));
  EXPECT_EQ(rig::read_file(file), before);
}

TEST(StatsGather, BodyFromStatsDuAndTotals) {
  Container c = inst("C.8", "running");
  c.port_first_ = 40000;
  c.port_last_ = 40009;
  c.writeable_path_ = "/layer";
  std::vector<std::vector<std::string>> calls;
  StatsDeps deps;
  deps.run = [&](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    if (argv[0] == "du") return ExecOut{0, "12G\t/layer\n", ""};
    return ExecOut{0, "table text", ""};
  };
  deps.convert = [](const std::string& script, const std::string& input) {
    EXPECT_EQ(script, "/opt/otxt_tojson.py");
    EXPECT_EQ(input, "table text");
    return std::string(R"({"NAME":"C.8","eth0_bwd":1000,"eth0_bwu":500})");
  };
  deps.totals = [](const std::string& name, double up, double down) {
    EXPECT_EQ(name, "C.8");
    return std::make_pair(up + 1, down + 2);
  };
  auto g = gather_cont_stats(c, "41022", "/opt/otxt_tojson.py", deps);
  ASSERT_TRUE(g);
  EXPECT_EQ(calls.at(0), (std::vector<std::string>{"docker", "container", "stats", "--no-stream", "C.8"}));
  EXPECT_EQ(calls.at(1), (std::vector<std::string>{"du", "-d", "0", "-h", "--", "/layer"}));
  EXPECT_EQ(g->body["eth0_bwu"], 501.0);
  EXPECT_EQ(g->body["eth0_bwd"], 1002.0);
  EXPECT_EQ(g->body["ssh_forwarder_port"], "41022");
  EXPECT_EQ(g->body["start_port"], 40000);
  ASSERT_TRUE(g->disk_gb);
  EXPECT_FLOAT_EQ(*g->disk_gb, 12.0f);

  Maps m;
  std::map<std::string, float> disk;
  m.su["C.8"] = 33;
  finish_stats_body(g->body, "C.8", g->disk_gb, m.view(), disk);
  EXPECT_EQ(g->body["gpu_util"], "33.000000");
  EXPECT_EQ(g->body["gpu_temp"], "0.000000");
  EXPECT_EQ(g->body["disk_util"], 12.0);

  // du that could not read everything still gives its total.
  ExecOut du_partial{1, "4.0K\t/layer\n", "du: cannot read directory '/layer/tmp/x': Permission denied\n"};
  deps.run = [&](const std::vector<std::string>& argv) {
    if (argv[0] == "du") return du_partial;
    return ExecOut{0, "table text", ""};
  };
  g = gather_cont_stats(c, "", "/opt/otxt_tojson.py", deps);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->disk_gb);
  EXPECT_FLOAT_EQ(*g->disk_gb, 0.000004f);
  // du without a total: a body without a disk figure, and the stored one stays.
  du_partial = {1, "", "du: cannot access '/layer': No such file or directory\n"};
  g = gather_cont_stats(c, "", "/opt/otxt_tojson.py", deps);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->disk_gb);
  finish_stats_body(g->body, "C.8", g->disk_gb, m.view(), disk);
  EXPECT_EQ(g->body["disk_util"], 12.0);

  // Output without the counters, or docker failing: no body.
  deps.convert = [](const std::string&, const std::string&) { return std::string(R"({"type":"x","error":"e"})"); };
  EXPECT_FALSE(gather_cont_stats(c, "", "/opt/otxt_tojson.py", deps));
  deps.run = [](const std::vector<std::string>&) { return ExecOut{124, "", ""}; };
  EXPECT_FALSE(gather_cont_stats(c, "", "/opt/otxt_tojson.py", deps));
}

// The image's anonymous volumes take the instance's disk as its layer does:
// one du run over all of them, their totals summed; a path without its
// total would lower the figure, so none is given then.
TEST(StatsDisk, AnonymousVolumesCountWithTheLayer) {
  Container c = inst("C.8", "running");
  c.writeable_path_ = "/layer";
  c.anon_volumes_ = {"/v/a/_data", "/v/b/_data"};
  std::vector<std::string> du_argv;
  std::string du_out = "12G\t/layer\n512M\t/v/a/_data\n4.0K\t/v/b/_data\n";
  StatsDeps deps;
  deps.run = [&](const std::vector<std::string>& argv) {
    if (argv[0] != "du") return ExecOut{0, "table text", ""};
    du_argv = argv;
    return ExecOut{0, du_out, ""};
  };
  deps.convert = [](const std::string&, const std::string&) { return std::string(R"({"eth0_bwd":1,"eth0_bwu":2})"); };
  deps.totals = [](const std::string&, double up, double down) { return std::make_pair(up, down); };
  auto g = gather_cont_stats(c, "", "/s", deps);
  ASSERT_TRUE(g);
  EXPECT_EQ(du_argv, (std::vector<std::string>{"du", "-d", "0", "-h", "--", "/layer", "/v/a/_data", "/v/b/_data"}));
  ASSERT_TRUE(g->disk_gb);
  EXPECT_FLOAT_EQ(*g->disk_gb, 12.0f + 0.512f + 0.000004f);

  du_out = "12G\t/layer\n512M\t/v/a/_data\n";
  g = gather_cont_stats(c, "", "/s", deps);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->disk_gb);
}

TEST(StatsDisk, TotalLineDecidesWhateverTheExitStatus) {
  const std::string p = "/var/lib/docker/overlay2/abc/diff";
  const struct {
    const char* what;
    ExecOut du;
    std::optional<float> want;
  } cases[] = {
      {"clean run", {0, "12G\t" + p + "\n", ""}, 12.0f},
      {"an unreadable entry", {1, "512M\t" + p + "\n", "du: cannot read directory '" + p + "/x': Permission denied\n"},
       0.512f},
      {"a file gone during the walk", {1, "4.0K\t" + p + "\n", "du: cannot access '" + p + "/tmp/a': No such file\n"},
       0.000004f},
      {"bare zero", {0, "0\t" + p + "\n", ""}, 0.0f},
      {"no total: the layer is gone", {1, "", "du: cannot access '" + p + "': No such file or directory\n"}, std::nullopt},
      {"past its bound", {124, "12G\t" + p + "\n", ""}, std::nullopt},
      {"cut off or not run", {-1, "12G\t" + p + "\n", ""}, std::nullopt},
      {"another path's line", {0, "12G\t/elsewhere\n", ""}, std::nullopt},
      {"no size before the path", {0, " \t" + p + "\n", ""}, std::nullopt},
      {"not du's output", {0, "garbage\n", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = du_total_gb(c.du, p);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_FLOAT_EQ(*got, *c.want);
    }
  }
}

// The real du over a layer holding a directory it cannot read: it prints the
// total and exits 1, and the report keeps that total. As root du reads
// everything, so it runs without the capabilities that override file modes.
TEST(StatsDisk, RealDuWithAnUnreadableDirectoryStillGivesTheTotal) {
  rig::TempDir layer("du_layer");
  rig::write_file(layer.path + "/big", std::string(3 << 20, 'x'));
  const std::string locked = layer.path + "/locked";
  ::mkdir(locked.c_str(), 0755);
  rig::write_file(locked + "/f", std::string(1 << 20, 'y'));
  ::chmod(locked.c_str(), 0);
  ArgvRunner run = [](const std::vector<std::string>& argv) {
    std::vector<std::string> a;
    if (::geteuid() == 0) a = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    return run_argv_bounded(a, std::chrono::milliseconds(kStatsCommandTimeoutMs));
  };
  const ExecOut real = run({"du", "-d", "0", "-h", "--", layer.path});
  ::chmod(locked.c_str(), 0755);
  ASSERT_EQ(real.status, 1) << real.out << real.err;
  EXPECT_NE(real.err.find("Permission denied"), std::string::npos) << real.err;
  const auto tab = real.out.find('\t');
  ASSERT_NE(tab, std::string::npos) << real.out;
  const float want = humanstr_to_float(real.out.substr(0, tab));
  EXPECT_GT(want, 0.002f);  // the 3 MiB that could be read
  EXPECT_LT(want, 0.004f);  // not the locked 1 MiB

  Container c = inst("C.9", "running");
  c.writeable_path_ = layer.path;
  ::chmod(locked.c_str(), 0);
  StatsDeps deps;
  deps.run = [&](const std::vector<std::string>& argv) {
    if (argv[0] == "du") return run(argv);
    return ExecOut{0, "table text", ""};
  };
  deps.convert = [](const std::string&, const std::string&) {
    return std::string(R"({"eth0_bwd":1,"eth0_bwu":2})");
  };
  deps.totals = [](const std::string&, double up, double down) { return std::make_pair(up, down); };
  auto g = gather_cont_stats(c, "", "/s", deps);
  ::chmod(locked.c_str(), 0755);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->disk_gb) << "a partial du run lost the disk figure";
  EXPECT_FLOAT_EQ(*g->disk_gb, want);
}

// The docker figures of a pass asked once for every picked instance, each
// worker's single call answered from that run.
class StatsBatchTest : public ::testing::Test {
 protected:
  static std::string header() {
    return "CONTAINER ID   NAME     CPU %     MEM USAGE / LIMIT     MEM %     NET I/O        BLOCK I/O   PIDS";
  }
  static std::string row(const std::string& name, const std::string& net = "736B / 0B   ") {
    return "94cff052af17   " + name + "   0.00%     1.3MiB / 23.5GiB      0.01%     " + net + "   0B / 0B     1";
  }
  static std::string table(const std::vector<std::string>& names) {
    std::string t = header() + "\n";
    for (const auto& n : names) t += row(n) + "\n";
    return t;
  }
  static json inspect_obj(const std::string& name, const std::string& started) {
    return {{"Id", "abc"},
            {"Name", "/" + name},
            {"State", {{"Status", "running"}, {"StartedAt", started}, {"Pid", 7}}},
            {"Config", {{"Env", {"A=1"}}, {"Labels", {{"StartedAt", "label"}}}}}};
  }
  // A docker double that records every call.
  ArgvRunner recording(std::function<ExecOut(const std::vector<std::string>&)> answer) {
    return [this, answer](const std::vector<std::string>& argv) {
      {
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back(argv);
      }
      return answer(argv);
    };
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

TEST_F(StatsBatchTest, SplitsDockerTablePerInstance) {
  const std::string t = header() + "\n" + row("C.41") + "\n" + row("C.42", "1.2kB / 648B") + "\n" + row("C.49") + "\n";
  auto parts = StatsBatch::split_stats(t, {"C.41", "C.42", "C.43"});
  // Only the asked instances, each with the header; one not listed has no part.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts.at("C.41"), header() + "\n" + row("C.41") + "\n");
  EXPECT_EQ(parts.at("C.42"), header() + "\n" + row("C.42", "1.2kB / 648B") + "\n");
  // The name is matched in its NAME column only.
  EXPECT_TRUE(StatsBatch::split_stats(header() + "\n" + "C.41   C.4   1%\n", {"C.41"}).empty());
  EXPECT_EQ(StatsBatch::split_stats(header() + "\n" + "C.41   C.4   1%\n", {"C.4"}).size(), 1u);
  // Blank lines and a final line without newline.
  EXPECT_EQ(StatsBatch::split_stats("\n" + header() + "\n\n" + row("C.41"), {"C.41"}).at("C.41"),
            header() + "\n" + row("C.41") + "\n");
  // No table, or no NAME column: nothing.
  EXPECT_TRUE(StatsBatch::split_stats("", {"C.41"}).empty());
  EXPECT_TRUE(StatsBatch::split_stats("Error response from daemon: No such container: C.41\n", {"C.41"}).empty());
  EXPECT_TRUE(StatsBatch::split_stats("CONTAINER   CPU %\nC.41   1%\n", {"C.41"}).empty());
}

TEST_F(StatsBatchTest, SplitsInspectKeepingNameAndStart) {
  json arr = json::array({inspect_obj("C.41", "2026-03-01T10:00:00.5Z"), inspect_obj("C.49", "x")});
  auto parts = StatsBatch::split_inspect(arr.dump(2), {"C.41", "C.42"});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(json::parse(parts.at("C.41")),
            json::array({{{"Name", "/C.41"}, {"State", {{"StartedAt", "2026-03-01T10:00:00.5Z"}}}}}));
  for (const char* bad : {"", "not json", "{}", "[1, {\"Name\": 3}, {\"State\": {}}]", "[{\"Name\": \"/C.41\""})
    EXPECT_TRUE(StatsBatch::split_inspect(bad, {"C.41"}).empty()) << bad;
}

TEST_F(StatsBatchTest, OneRunOfEachForAllWorkers) {
  std::vector<std::string> names;
  json inspected = json::array();
  for (int i = 0; i < 8; ++i) {
    names.push_back("C.6" + std::to_string(i));
    inspected.push_back(inspect_obj(names.back(), "2026-03-01T10:00:0" + std::to_string(i) + ".0Z"));
  }
  auto listed = names;
  std::reverse(listed.begin(), listed.end());  // docker's order is its own
  StatsBatch batch(names, recording([&](const std::vector<std::string>& argv) {
                     if (argv[0] == "du") return ExecOut{0, "12G\t/layer\n", ""};
                     if (argv[2] == "stats") return ExecOut{0, table(listed), ""};
                     return ExecOut{0, inspected.dump(), ""};
                   }));
  std::vector<ExecOut> st(8), insp(8), du(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      st[i] = batch(stats_argv(names[i]));
      insp[i] = batch(inspect_argv(names[i]));
      du[i] = batch({"du", "-d", "0", "-h", "--", "/layer"});
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(st[i].status, 0);
    EXPECT_EQ(st[i].out, header() + "\n" + row(names[i]) + "\n");
    EXPECT_EQ(json::parse(insp[i].out).at(0).at("State").at("StartedAt"),
              "2026-03-01T10:00:0" + std::to_string(i) + ".0Z");
    EXPECT_EQ(du[i].out, "12G\t/layer\n");
  }
  auto c = calls();
  std::vector<std::string> want_stats = {"docker", "container", "stats", "--no-stream"};
  std::vector<std::string> want_insp = {"docker", "container", "inspect"};
  want_stats.insert(want_stats.end(), names.begin(), names.end());
  want_insp.insert(want_insp.end(), names.begin(), names.end());
  EXPECT_EQ(std::count(c.begin(), c.end(), want_stats), 1);
  EXPECT_EQ(std::count(c.begin(), c.end(), want_insp), 1);
  EXPECT_EQ(c.size(), 2u + 8u) << "two docker runs and the eight du";
  // An instance outside the batch is asked alone.
  batch(stats_argv("C.99"));
  EXPECT_EQ(calls().back(), stats_argv("C.99"));
}

TEST_F(StatsBatchTest, WhatTheBatchLacksIsAskedAlone) {
  const ExecOut gone{1, "", "Error response from daemon: No such container: C.72"};
  json one = json::array({inspect_obj("C.71", "2026-03-01T10:00:00.0Z")});
  struct Case {
    const char* what;
    ExecOut stats_batch, inspect_batch;
    // Status of the stats and inspect answers of C.71 and C.72.
    int s71, s72, i71, i72;
    // The calls made for one instance alone.
    std::vector<std::vector<std::string>> alone;
  };
  const std::vector<Case> cases = {
      {"C.72 missing from the answers", {0, table({"C.71", "C.70"}), ""}, {1, one.dump(), "No such container: C.72"},
       0, 1, 0, 1, {stats_argv("C.72"), inspect_argv("C.72")}},
      {"docker refused the whole stats batch", {1, "", "No such container: C.72"}, {1, one.dump(), ""},
       0, 1, 0, 1, {stats_argv("C.71"), stats_argv("C.72"), inspect_argv("C.72")}},
      {"the inspect batch failed", {0, table({"C.71", "C.72"}), ""}, {1, "", "Cannot connect"},
       0, 0, 0, 1, {inspect_argv("C.71"), inspect_argv("C.72")}},
      {"both batches timed out", {124, "", ""}, {124, "", ""},
       0, 1, 0, 1, {stats_argv("C.71"), stats_argv("C.72"), inspect_argv("C.71"), inspect_argv("C.72")}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    calls_.clear();
    StatsBatch batch({"C.71", "C.72"}, recording([&](const std::vector<std::string>& argv) {
                       const bool many = argv.size() > (argv[2] == "stats" ? 5u : 4u);
                       if (many) return argv[2] == "stats" ? tc.stats_batch : tc.inspect_batch;
                       if (argv.back() == "C.72") return gone;
                       if (argv[2] == "stats") return ExecOut{0, table({"C.71"}), ""};
                       return ExecOut{0, one.dump(), ""};
                     }));
    ExecOut s71 = batch(stats_argv("C.71")), s72 = batch(stats_argv("C.72"));
    ExecOut i71 = batch(inspect_argv("C.71")), i72 = batch(inspect_argv("C.72"));
    EXPECT_EQ(s71.status, tc.s71);
    EXPECT_EQ(s72.status, tc.s72);
    EXPECT_EQ(i71.status, tc.i71);
    EXPECT_EQ(i72.status, tc.i72);
    if (tc.s72 == 1) {
      EXPECT_EQ(s72.err, gone.err) << "C.72 fails as its own call does";
    }
    if (tc.s71 == 0) {
      EXPECT_EQ(s71.out, table({"C.71"}));
    }
    if (tc.i71 == 0) {
      EXPECT_EQ(json::parse(i71.out).at(0).at("State").at("StartedAt"), "2026-03-01T10:00:00.0Z");
    }
    std::vector<std::vector<std::string>> alone, batches;
    for (const auto& c : calls()) (c.size() > (c[2] == "stats" ? 5u : 4u) ? batches : alone).push_back(c);
    EXPECT_EQ(alone, tc.alone);
    EXPECT_EQ(batches.size(), 2u) << "each batch run once";
  }
}

TEST_F(StatsBatchTest, ReportsAndTotalsAsWithSingleCalls) {
  rig::TempDir dir("stats_batch");
  const std::string file = dir.path + "/bw_report";
  json inspected = json::array({inspect_obj("C.81", "2026-03-01T10:00:00.0Z"), inspect_obj("C.82", "2026-03-01T11:00:00.0Z")});
  auto batch = std::make_shared<StatsBatch>(
      std::vector<std::string>{"C.81", "C.82", "C.83"}, recording([&](const std::vector<std::string>& argv) {
        if (argv[0] == "du") return ExecOut{0, "1G\t/l\n", ""};
        const bool many = argv.size() > (argv[2] == "stats" ? 5u : 4u);
        if (!many) {
          EXPECT_EQ(argv.back(), "C.83") << "only the instance the batch lacks is asked alone";
          return ExecOut{1, "", "Error response from daemon: No such container: C.83"};
        }
        if (argv[2] == "stats") {
          // C.83 went between the pick and the run (docker would refuse the
          // whole batch then: the test above); here it has no row.
          return ExecOut{0, header() + "\n" + row("C.81", "1kB / 2kB") + "\n" + row("C.82", "3kB / 4kB") + "\n", ""};
        }
        return ExecOut{1, inspected.dump(), "Error: No such object: C.83"};
      }));
  StatsDeps deps;
  deps.run = [batch](const std::vector<std::string>& argv) { return (*batch)(argv); };
  // The stand-in's reading of the one row it is given.
  deps.convert = [](const std::string&, const std::string& input) {
    EXPECT_EQ(std::count(input.begin(), input.end(), '\n'), 2) << input;
    json out = json::object();
    if (input.find("C.81") != std::string::npos) out = {{"NAME", "C.81"}, {"eth0_bwu", 2000}, {"eth0_bwd", 1000}};
    if (input.find("C.82") != std::string::npos) out = {{"NAME", "C.82"}, {"eth0_bwu", 4000}, {"eth0_bwd", 3000}};
    return out.dump();
  };
  deps.totals = [&](const std::string& name, double up, double down) {
    return get_actual_bw_and_update(name, up, down, file, deps.run);
  };
  auto g81 = gather_cont_stats(inst("C.81", "running"), "", "/s", deps);
  auto g82 = gather_cont_stats(inst("C.82", "running"), "", "/s", deps);
  auto g83 = gather_cont_stats(inst("C.83", "running"), "", "/s", deps);
  ASSERT_TRUE(g81);
  ASSERT_TRUE(g82);
  EXPECT_FALSE(g83) << "gone since the listing: no report, as its own failed call";
  EXPECT_EQ(g81->body["NAME"], "C.81");
  EXPECT_EQ(g82->body["eth0_bwu"], 4000.0);
  json f = json::parse(rig::read_file(file));
  EXPECT_EQ(f["C.81"]["started"].get<long long>(), bw_start_key("2026-03-01T10:00:00.0Z"));
  EXPECT_EQ(f["C.82"]["started"].get<long long>(), bw_start_key("2026-03-01T11:00:00.0Z"));
  EXPECT_FALSE(f.contains("C.83"));
}

// The gathering workers: one in flight per instance, a bounded number of
// threads that serve many reports, queued work dropped with the pool.
class StatsPool : public ::testing::Test {
 protected:
  // Blocks each work item until release().
  std::function<void()> gated(const std::string& tag) {
    return [this, tag] {
      std::unique_lock<std::mutex> lk(mu_);
      ++running_;
      cv_.notify_all();
      cv_.wait(lk, [this] { return open_; });
      ran_.push_back(tag);
      --running_;
    };
  }
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_running(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return running_ == n; });
  }
  static bool settle(const StatsWorkers& w) {
    for (int i = 0; i < 3000 && w.in_flight() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return w.in_flight() == 0;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool open_ = false;
  std::vector<std::string> ran_;
};

TEST_F(StatsPool, OneInFlightPerInstanceOnBoundedThreads) {
  StatsWorkers w(2);
  for (const char* n : {"C.1", "C.2", "C.3", "C.4", "C.5"}) EXPECT_TRUE(w.submit(n, gated(n)));
  // Queued or running, an instance is in flight: no second worker for it.
  EXPECT_FALSE(w.submit("C.1", gated("C.1 again")));
  EXPECT_FALSE(w.submit("C.5", gated("C.5 again")));
  ASSERT_TRUE(wait_running(2));
  EXPECT_EQ(w.threads(), 2u);
  EXPECT_EQ(w.in_flight(), 5u);
  release();
  ASSERT_TRUE(settle(w));
  std::sort(ran_.begin(), ran_.end());
  EXPECT_EQ(ran_, (std::vector<std::string>{"C.1", "C.2", "C.3", "C.4", "C.5"}));
  EXPECT_EQ(w.threads(), 2u) << "threads stay for the next pass";
  // Free again once done; a thread already there serves it.
  EXPECT_TRUE(w.submit("C.1", gated("C.1 later")));
  ASSERT_TRUE(settle(w));
  EXPECT_EQ(ran_.back(), "C.1 later");
  EXPECT_EQ(w.threads(), 2u);
  // A work item that throws frees its name too.
  EXPECT_TRUE(w.submit("C.6", [] { throw std::runtime_error("docker went away"); }));
  ASSERT_TRUE(settle(w));
  // try_start marks a name without work.
  EXPECT_TRUE(w.try_start("C.7"));
  EXPECT_FALSE(w.submit("C.7", gated("C.7")));
  w.done("C.7");
  EXPECT_EQ(w.in_flight(), 0u);
}

// A picked instance whose previous worker still runs is skipped without its
// port counting as sent: the next pass that can run it sends the change,
// whatever the draw.
TEST_F(StatsPool, SkippedInstanceKeepsItsPortChangeForTheNextPass) {
  rig::TempDir root("stats_skip");
  auto layer = [&](const std::string& name, const std::string& port) {
    Container c = inst(name, "running");
    c.writeable_path_ = root.path + "/" + name;
    ::mkdir(c.writeable_path_.c_str(), 0755);
    ::mkdir((c.writeable_path_ + "/etc").c_str(), 0755);
    rig::write_file(c.writeable_path_ + "/etc/forward_port2", port);
    return c;
  };
  const std::vector<Container> conts = {layer("C.21", "41000"), layer("C.22", "42000")};
  Maps m;
  std::map<std::string, std::string> ports;
  StatsWorkers w(2);
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> gathered;  // "name=port status", under mu_
  auto batch = [&](std::vector<std::string> names) {
    const int tag = static_cast<int>(batches.size()) + 40;
    batches.push_back(std::move(names));
    return ArgvRunner([tag](const std::vector<std::string>&) { return ExecOut{tag, "", ""}; });
  };
  StatsGatherFn gather = [this, &gathered](const Container& c, const std::string& fwd, const ArgvRunner& run) {
    const int status = run({"docker"}).status;
    std::lock_guard<std::mutex> g(mu_);
    gathered.push_back(c.name_ + "=" + fwd + " " + std::to_string(status));
  };
  auto pass = [&](float draw) {
    auto picks = stats_pass(conts, m.view(), [draw] { return draw; }, ports);
    return submit_stats(picks, w, ports, batch, gather);
  };

  // C.21's previous report is still being gathered: only C.22 goes, and
  // only its port is recorded.
  ASSERT_TRUE(w.try_start("C.21"));
  EXPECT_EQ(pass(0.999f), std::vector<std::string>{"C.22"});
  EXPECT_EQ(ports, (std::map<std::string, std::string>{{"C.22", "42000"}}));
  // Figures unchanged and no lucky draw: the port change alone picks C.21
  // again, and again it waits.
  EXPECT_TRUE(pass(0.5f).empty());
  EXPECT_FALSE(ports.count("C.21"));
  // Free again: this pass sends it.
  w.done("C.21");
  EXPECT_EQ(pass(0.5f), std::vector<std::string>{"C.21"});
  EXPECT_EQ(ports.at("C.21"), "41000");
  // Sent: no reason left.
  EXPECT_TRUE(pass(0.5f).empty());

  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"C.22"}, {"C.21"}})) << "a batch names only what goes";
  ASSERT_TRUE(settle(w));
  std::lock_guard<std::mutex> g(mu_);
  std::sort(gathered.begin(), gathered.end());
  // Each worker had its record, port text and its pass's shared runner.
  EXPECT_EQ(gathered, (std::vector<std::string>{"C.21=41000 41", "C.22=42000 40"}));
}

TEST_F(StatsPool, QueuedWorkIsDroppedWithThePool) {
  std::atomic<int> late{0};
  {
    StatsWorkers w(1);
    EXPECT_TRUE(w.submit("C.1", gated("C.1")));
    ASSERT_TRUE(wait_running(1));
    EXPECT_TRUE(w.submit("C.2", [&late] { ++late; }));
  }
  // The running one ends on its thread; the queued one never runs.
  release();
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!ran_.empty() && running_ == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The queue went with the pool, so the dropped work cannot run later.
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(ran_, std::vector<std::string>{"C.1"});
  EXPECT_EQ(late.load(), 0);
}

// A daemon with the statistics script installed and one real instance.
class StatsRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig::available()) {
      if (rig::required()) FAIL() << "test rig required but not running";
      GTEST_SKIP() << "no test rig";
    }
    dirs_ = std::make_unique<testing::DaemonDirs>("stats_rig");
    rig::sh("cp '" OSTRID_SOURCE_DIR "/tests/standins/otxt_tojson.py' '" + dirs_->work + "/'");
    o_ = std::make_unique<Ostrid>(dirs_->conf(), false, dirs_->seams());
    peer_ = std::make_unique<testing::PeerLink>(*o_);
  }
  void TearDown() override {
    if (o_) workers_idle();
    peer_.reset();
    o_.reset();
  }
  // Waits until no statistics worker is queued or running (a worker's name
  // is free only after its report was posted).
  bool workers_idle() {
    for (int i = 0; i < 600 && o_->stats_workers_->in_flight() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return o_->stats_workers_->in_flight() == 0;
  }
  // Lists docker's instances and keeps only `name`.
  void list_only(const std::string& name) {
    ASSERT_TRUE(o_->cur_conts_.List());
    auto& v = o_->cur_conts_.conts;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Container& c) { return c.name_ != name; }), v.end());
    ASSERT_EQ(v.size(), 1u);
  }
  // Lists docker's instances and keeps only `names`.
  void list_only_all(const std::set<std::string>& names) {
    ASSERT_TRUE(o_->cur_conts_.List());
    auto& v = o_->cur_conts_.conts;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Container& c) { return !names.count(c.name_); }), v.end());
    ASSERT_EQ(v.size(), names.size());
  }
  // The next "ContainerStats2" the daemon sends, polling its strand.
  std::optional<json> next_stats(int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      o_->io_service_.restart();
      o_->io_service_.poll();
      std::string got = peer_->read_line(50);
      if (got == "<nothing>") continue;
      json m = json::parse(got);
      if (m["type"] == "ContainerStats2") return m["msg"];
    }
    return std::nullopt;
  }
  std::unique_ptr<testing::DaemonDirs> dirs_;
  std::unique_ptr<Ostrid> o_;
  std::unique_ptr<testing::PeerLink> peer_;
};

TEST_F(StatsRig, ReportsAndTotalsAcrossDockerRestartAndNewDaemon) {
  rig::SleepingInstance c(rig::get("OSTRID_TEST_IMAGE"));
  // Some traffic of its own, so the counters are not all zero.
  rig::run({"docker", "exec", c.name, "sh", "-c", "ping -c 3 -W 1 $(ip route | awk '/default/{print $3}') || true"});
  list_only(c.name);
  EXPECT_TRUE(o_->SendConStats2());
  auto first = next_stats();
  ASSERT_TRUE(first) << "no ContainerStats2";
  EXPECT_EQ((*first)["name"], c.name);
  EXPECT_TRUE((*first)["eth0_bwu"].is_number());
  EXPECT_TRUE((*first)["disk_util"].is_number());
  EXPECT_EQ((*first)["gpu_util"], "0.000000");
  const double up1 = (*first)["eth0_bwu"].get<double>(), down1 = (*first)["eth0_bwd"].get<double>();
  EXPECT_GT(down1, 0);

  ASSERT_EQ(rig::run({"docker", "restart", "-t", "0", c.name}), 0);
  list_only(c.name);
  // A new daemon object reads the same totals file.
  peer_.reset();
  o_ = std::make_unique<Ostrid>(dirs_->conf(), false, dirs_->seams());
  peer_ = std::make_unique<testing::PeerLink>(*o_);
  list_only(c.name);
  EXPECT_TRUE(o_->SendConStats2());
  auto second = next_stats();
  ASSERT_TRUE(second);
  EXPECT_GE((*second)["eth0_bwu"].get<double>(), up1);
  EXPECT_GE((*second)["eth0_bwd"].get<double>(), down1);
  json file = json::parse(rig::read_file(dirs_->state + "/bw_report"));
  EXPECT_EQ(file[c.name]["acc_bwd"].get<double>(), down1);
}

TEST_F(StatsRig, BatchedPassReportsEachInstanceNotAGoneOne) {
  rig::SleepingInstance a(rig::get("OSTRID_TEST_IMAGE")), b(rig::get("OSTRID_TEST_IMAGE"));
  auto gone = std::make_unique<rig::SleepingInstance>(rig::get("OSTRID_TEST_IMAGE"));
  const std::string gone_name = gone->name;
  rig::run({"docker", "exec", b.name, "sh", "-c", "ping -c 2 -W 1 $(ip route | awk '/default/{print $3}') || true"});
  ASSERT_TRUE(o_->cur_conts_.List());
  auto& v = o_->cur_conts_.conts;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const Container& c) { return c.name_ != a.name && c.name_ != b.name && c.name_ != gone_name; }),
          v.end());
  ASSERT_EQ(v.size(), 3u);
  // Gone between the listing and the pass: docker refuses the whole batch,
  // and only that instance goes without a report.
  gone.reset();
  EXPECT_TRUE(o_->SendConStats2());
  std::map<std::string, json> got;
  for (int i = 0; i < 2; ++i) {
    auto m = next_stats();
    ASSERT_TRUE(m) << "reports so far: " << got.size();
    got[(*m)["name"].get<std::string>()] = *m;
  }
  EXPECT_TRUE(got.count(a.name));
  ASSERT_TRUE(got.count(b.name));
  for (int i = 0; i < 600 && o_->stats_workers_->in_flight() > 0; ++i) {
    o_->io_service_.restart();
    o_->io_service_.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(next_stats(1)) << "no report of the removed instance";
  // Each report is its own row's figures: b pinged, and its NAME column is its own.
  EXPECT_EQ(got[b.name]["NAME"], b.name);
  EXPECT_EQ(got[a.name]["NAME"], a.name);
  EXPECT_GT(got[b.name]["eth0_bwd"].get<double>(), 0);
  json file = json::parse(rig::read_file(dirs_->state + "/bw_report"));
  EXPECT_TRUE(file.contains(a.name));
  EXPECT_TRUE(file.contains(b.name));
  EXPECT_FALSE(file.contains(gone_name));

  // With every instance there, one pass reports both from one docker run.
  list_only_all({a.name, b.name});
  o_->cont_gpu_util_.clear();
  o_->cont_gpu_temp_.clear();
  EXPECT_TRUE(o_->SendConStats2());
  std::set<std::string> again;
  for (int i = 0; i < 2; ++i) {
    auto m = next_stats();
    ASSERT_TRUE(m);
    again.insert((*m)["NAME"].get<std::string>());
  }
  EXPECT_EQ(again, (std::set<std::string>{a.name, b.name}));
}

TEST_F(StatsRig, ChangedForwardPortForcesAReportAndOneWorkerPerInstance) {
  rig::SleepingInstance c(rig::get("OSTRID_TEST_IMAGE"));
  list_only(c.name);
  Container& rec = o_->cur_conts_.conts[0];
  ASSERT_FALSE(rec.writeable_path_.empty());
  // Already reported with these figures and this port: only the 0.1 chance.
  o_->cont_gpu_util_[c.name] = 0;
  o_->cont_gpu_temp_[c.name] = 0;
  std::srand(1);
  rig::run({"docker", "exec", c.name, "sh", "-c", "echo -n 41000 > /etc/forward_port2"});
  // A worker still in flight for this instance: no second one, and the new
  // port is not yet sent.
  ASSERT_TRUE(o_->stats_workers_->try_start(c.name));
  EXPECT_TRUE(o_->SendConStats2());
  EXPECT_EQ(o_->stats_workers_->in_flight(), 1u);
  EXPECT_FALSE(next_stats(1));
  EXPECT_FALSE(o_->cont_fwd_port_.count(c.name));
  o_->stats_workers_->done(c.name);
  // The next pass sends the change the skipped one could not.
  EXPECT_TRUE(o_->SendConStats2());
  auto held = next_stats();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["ssh_forwarder_port"], "41000");
  EXPECT_EQ(o_->cont_fwd_port_[c.name], "41000");
  ASSERT_TRUE(workers_idle());
  // Changing it again forces the next report.
  rig::run({"docker", "exec", c.name, "sh", "-c", "echo -n 41002 > /etc/forward_port2"});
  EXPECT_TRUE(o_->SendConStats2());
  auto m = next_stats();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["ssh_forwarder_port"], "41002");
  ASSERT_TRUE(workers_idle());
  // A planted link to a host file is not followed: the port reads as none.
  rig::run({"docker", "exec", c.name, "sh", "-c", "rm /etc/forward_port2; ln -s /etc/shadow /etc/forward_port2"});
  EXPECT_TRUE(o_->SendConStats2());
  EXPECT_EQ(o_->cont_fwd_port_[c.name], "");
  auto last = next_stats();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->contains("ssh_forwarder_port")) << *last;
}

}  // namespace
}  // namespace tarn
