// The main loop's pieces with an injected clock and random draws: the timer
// table's rows and phases, the due rule, the timer pass, the interval
// rewrite, the silence checks and the relay of children's packets.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/timer_table.h"

namespace tarn::timer {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  // Tests move time by assigning t. The clock function reads it at each call, so a change shows up
  // in the next due check.
  double t = 1000.0;
  clock_f fn() {
    // The returned function keeps a pointer to this clock, so the FakeClock must outlive every
    // table and pass that is handed it.
    return [this] { return t; };
  }
};

// Random draws from a list, then zeros; counts the draws.
struct FakeRand {
  // Draws are served front first, and once the list is empty every draw returns 0.
  std::deque<int> values;
  // Counts every draw, the zeros included, so a test can check how many draws build_table makes.
  int draws = 0;
  rand_f fn() {
    return [this] {
      ++draws;
      if (values.empty()) return 0;
      int v = values.front();
      values.pop_front();
      return v;
    };
  }
};

// Builds jobs for build_table that only record that they ran: each fixed job records its row
// index, each bandwidth job its GPU index, and the snapshot job bumps a count. All of them report
// success, and they hold references to the caller's counters, which must outlive the table.
Jobs counting_jobs(std::vector<int>& calls, std::vector<int>& bw_calls, int& snapshots) {
  Jobs j;
  for (std::size_t i = 0; i < kFixedRowCount; ++i)
    j.fixed.push_back([&calls, i] {
      // i is captured by value, so each job records the index it was built with rather than the
      // loop's final value.
      calls.push_back(static_cast<int>(i));
      return true;
    });
  j.bandwidth = [&bw_calls](int g) {
    bw_calls.push_back(g);
    return true;
  };
  j.snapshot = [&snapshots] {
    ++snapshots;
    return true;
  };
  return j;
}

TEST(TimerTable, RowsInOrderWithOneBandwidthRowPerGpu) {
  std::vector<int> calls, bw;
  int snaps = 0;
  FakeClock clock;
  FakeRand rnd;
  auto none = build_table(counting_jobs(calls, bw, snaps), 0, 1.0, clock.fn(), rnd.fn());
  // With no GPU there are 24 rows: the 23 fixed rows and the snapshot row, which stays last.
  ASSERT_EQ(none.size(), 24u);
  EXPECT_EQ(none[23].name, "machine_snapshot_f");

  auto two = build_table(counting_jobs(calls, bw, snaps), 2, 1.0, clock.fn(), rnd.fn());
  // Two GPUs add one bandwidth row each, placed between the fixed rows and the snapshot row: 23 +
  // 2 + 1 = 26.
  ASSERT_EQ(two.size(), 26u);
  const std::vector<std::string> names{
      "docker_inspect_all_f", "diff_conts_f",     "SendConList_f",       "SendConStats_f",      "SendImgList_f",
      "diff_imgs_f",          "phone_home_f",     "keepalive_f",         "uptime_f",            "nvidia_smi_f",
      "send_nvidia_smi_f",    "persistence_mode_f", "nvidia_smi_nvlink_f", "sys_info_f",        "rsync_sshd",
      "uname_f",              "meminfo_f",        "lscpu_f",             "hdparm_timing_f",     "dd_timing_f",
      "dmidecode_f",          "df_f",             "local_ips_f",         "bandwidthTest2",      "bandwidthTest2",
      "machine_snapshot_f"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(two[i].name, names[i]) << i;
  // The named row constants are the indexes rewrite_intervals is given, so they must keep pointing
  // at these rows if the order changes.
  EXPECT_EQ(two[kDiffRow].name, "diff_conts_f");
  EXPECT_EQ(two[kConListRow].name, "SendConList_f");
  EXPECT_EQ(two[kImgListRow].name, "SendImgList_f");
  EXPECT_EQ(two[kPhoneRow].name, "phone_home_f");
  EXPECT_EQ(two[kRsyncRow].name, "rsync_sshd");

  // Each row runs its own job; the bandwidth rows their own GPU index.
  for (auto& o : two) o.pcmd_();
  std::vector<int> fixed(kFixedRowCount);
  for (std::size_t i = 0; i < fixed.size(); ++i) fixed[i] = static_cast<int>(i);
  // Running the rows in order calls the fixed jobs 0, 1, 2 and so on in that order, so fixed row i
  // runs job i.
  EXPECT_EQ(calls, fixed);
  EXPECT_EQ(bw, (std::vector<int>{0, 1}));
  EXPECT_EQ(snaps, 1);

  // A fresh table starts every row as succeeded, with a run count of 1 and both factors at 1. The
  // passes below count up from that 1.
  for (const auto& o : two) {
    EXPECT_TRUE(o.last_ok);
    EXPECT_EQ(o.run_count, 1.0);
    EXPECT_EQ(o.factor1, 1.0);
    EXPECT_EQ(o.factor2, 1.0);
  }
}

TEST(TimerTable, PhasesSpreadFirstRunsOverTheLongInterval) {
  // r mod 10000 = 5000 puts the phase at fmod(maxdur / 2 + now, maxdur).
  option o = make_entry("x", nullptr, 91.1, 173.3, 1000.0, 15000);
  // fmod(1086.65, 173.3) = 1086.65 - 6 * 173.3 = 46.85, so last_run is 953.15.
  EXPECT_NEAR(o.last_run, 1000.0 - std::fmod(86.65 + 1000.0, 173.3), 1e-9);

  std::vector<int> calls, bw;
  int snaps = 0;
  FakeClock clock;
  clock.t = 1.7e9;
  FakeRand rnd;
  // 0 and 9999 are the two ends of the mod-10000 range, and the rows past these five draws get
  // zeros.
  rnd.values = {0, 9999, 1234, 7777, 4321};
  auto t = build_table(counting_jobs(calls, bw, snaps), 1, 1.0, clock.fn(), rnd.fn());
  // Each phase puts last_run in (now - maxdur, now], so no entry runs at start-up and each first
  // run comes within one long interval.
  for (const auto& e : t) {
    EXPECT_LE(e.last_run, clock.t) << e.name;
    EXPECT_GT(e.last_run, clock.t - e.maxdur) << e.name;
    // due writes the entry's elapsed field, so it takes a mutable entry even for this read-only
    // check.
    EXPECT_FALSE(due(const_cast<option&>(e), clock.t)) << e.name;
  }
  // Every entry is due once its long interval has passed, and not before.
  for (auto& e : t) EXPECT_TRUE(due(e, clock.t + e.maxdur + 1e-3)) << e.name;
  // One draw per row, two more before the bandwidth row.
  EXPECT_EQ(rnd.draws, 23 + 3 + 1);
}

TEST(TimerTable, BandwidthIntervalsComeFromTheirOwnDraws) {
  // The short interval comes from the first draw and the long one from the second. Draws 0 and 100
  // give 100 and 500; draws 1234 and 99 give 134 and 599.
  EXPECT_EQ(bandwidth_intervals(1234, 99), std::make_pair(134.0, 599.0));
  EXPECT_EQ(bandwidth_intervals(0, 100), std::make_pair(100.0, 500.0));

  std::vector<int> calls, bw;
  int snaps = 0;
  FakeClock clock;
  FakeRand rnd;
  // The 23 fixed rows take their phase draws first, so the next two draws are GPU 0's interval
  // draws.
  rnd.values.assign(23, 0);          // the fixed rows
  rnd.values.push_back(57);          // r1 of GPU 0
  rnd.values.push_back(1042);        // r2 of GPU 0
  auto t = build_table(counting_jobs(calls, bw, snaps), 1, 1.0, clock.fn(), rnd.fn());
  // Row 23 is the first bandwidth row. Draws 57 and 1042 give 157 and 542, in line with the pairs
  // above.
  EXPECT_EQ(t[23].mindur, 157.0);
  EXPECT_EQ(t[23].maxdur, 542.0);
}

TEST(TimerTable, TimescaleScalesTheShortIntervalsOnce) {
  std::vector<int> calls, bw;
  int snaps = 0;
  FakeClock clock;
  FakeRand rnd;
  // A timescale of 0.5 halves each short interval at build time, so the diff row's short interval
  // becomes 0.65.
  auto t = build_table(counting_jobs(calls, bw, snaps), 0, 0.5, clock.fn(), rnd.fn());
  EXPECT_DOUBLE_EQ(t[kDiffRow].mindur, 0.65);
  EXPECT_DOUBLE_EQ(t[kDiffRow].maxdur, 11.3);  // long intervals never scale
  // Five passes, each 100000 s apart, run every entry. The short intervals must still be halved
  // only once, so a pass never reapplies the scale.
  for (int pass = 0; pass < 5; ++pass) {
    clock.t += 100000;
    run_pass(t, clock.fn());
  }
  EXPECT_DOUBLE_EQ(t[kDiffRow].mindur, 0.65);
  // Row 0's short interval is 91.1 * 0.5 = 45.55 after all the passes.
  EXPECT_DOUBLE_EQ(t[0].mindur, 91.1 * 0.5);
}

TEST(TimerTable, DueOnlyWhenStrictlyMoreThanTheThresholdHasPassed) {
  // The entry has a short interval of 2 and a long one of 10. A succeeded entry waits for the long
  // one, a failed one for the short one.
  option o = make_entry("x", nullptr, 2.0, 10.0, 0.0, 0);
  o.last_run = 100.0;
  // elapsed = 110 - 100 = 10, equal to the long interval, so the entry is not yet due: due
  // compares with a strict greater-than.
  EXPECT_FALSE(due(o, 110.0));  // exactly equal: not due
  EXPECT_DOUBLE_EQ(o.elapsed, 10.0);
  EXPECT_TRUE(due(o, 110.001));
  o.last_ok = false;
  // After a failure the threshold is the short interval: 2 s elapsed is not enough, 2.001 s is.
  EXPECT_FALSE(due(o, 102.0));
  EXPECT_TRUE(due(o, 102.001));
}

TEST(TimerTable, MakeDueBringsAnEntryForwardAndNeverBack) {
  for (bool ok : {true, false}) {
    option o = make_entry("x", nullptr, 2.0, 10.0, 0.0, 0);
    o.last_ok = ok;
    o.last_run = 100.0;
    // make_due moves last_run back just far enough for the entry to be due at 100.5 (threshold 10
    // or 2, by last_ok), but not so far that it was due 0.01 s earlier.
    make_due(o, 100.5);
    EXPECT_TRUE(due(o, 100.5)) << ok;
    EXPECT_FALSE(due(o, 100.5 - 0.01)) << "due at once, not long before: " << ok;
    // An entry already past its threshold keeps its last_run; make_due never moves it later.
    o.last_run = 50.0;  // long due already
    make_due(o, 100.5);
    EXPECT_DOUBLE_EQ(o.last_run, 50.0) << ok;
  }
}

// One entry whose job's result the test sets.
struct Scripted {
  // Holds a one-row table whose job result the test sets; the row has a short interval of 2, a
  // long one of 10 and last_run 0.
  std::vector<option> table;
  bool result = true;
  bool raise = false;
  int runs = 0;
  Scripted() {
    option o = make_entry("scripted_f", nullptr, 2.0, 10.0, 0.0, 0);
    // The job points at this Scripted, so the object must stay where it was built while the table
    // is in use.
    o.pcmd_ = [this] {
      ++runs;
      if (raise) throw std::runtime_error("job failed");
      return result;
    };
    // Setting last_run to 0 overrides the phase make_entry gave, so the first due check measures
    // from time 0.
    o.last_run = 0.0;
    table.push_back(o);
  }
};

TEST(TimerPass, SuccessWaitsForTheLongIntervalFailureForTheShortOne) {
  Scripted s;
  FakeClock clock;
  clock.t = 10.5;
  // 10.5 s since time 0 exceeds the long interval of 10, so the job runs once. run_pass returns
  // the number of jobs it ran.
  EXPECT_EQ(run_pass(s.table, clock.fn()), 1);
  EXPECT_EQ(s.table[0].last_run, 10.5);
  // run_count starts at 1 and goes up by one per run.
  EXPECT_EQ(s.table[0].run_count, 2.0);

  clock.t = 20.5;  // exactly the long interval later
  // Elapsed is exactly 10, not more, so nothing runs.
  EXPECT_EQ(run_pass(s.table, clock.fn()), 0);
  s.result = false;
  clock.t = 20.6;
  // 20.6 is 10.1 s after the last run, so the job runs and fails, switching the row to the short
  // interval.
  EXPECT_EQ(run_pass(s.table, clock.fn()), 1);
  EXPECT_FALSE(s.table[0].last_ok);

  clock.t = 22.6;  // exactly the short interval later
  // 2.0 s after the failure is not more than the short interval.
  EXPECT_EQ(run_pass(s.table, clock.fn()), 0);
  clock.t = 22.7;
  EXPECT_EQ(run_pass(s.table, clock.fn()), 1);
  s.result = true;
  clock.t = 24.8;
  // 2.1 s after the failed run is past the short interval, and this run succeeds.
  EXPECT_EQ(run_pass(s.table, clock.fn()), 1);  // still failed: short interval
  EXPECT_TRUE(s.table[0].last_ok);
  clock.t = 26.9;
  // 2.1 s after a success is under the long interval, so the row waits again.
  EXPECT_EQ(run_pass(s.table, clock.fn()), 0);  // succeeded: long interval again
  // The job ran at 10.5, 20.6, 22.7 and 24.8, so run_count is 1 + 4.
  EXPECT_EQ(s.runs, 4);
  EXPECT_EQ(s.table[0].run_count, 5.0);
}

TEST(TimerPass, AThrowingJobKeepsItsLastResultAndCountsAsRun) {
  Scripted s;
  s.result = false;
  FakeClock clock;
  clock.t = 10.5;
  // A failing run at 10.5 puts the row on the short interval.
  run_pass(s.table, clock.fn());
  ASSERT_FALSE(s.table[0].last_ok);
  s.raise = true;
  clock.t = 13.0;
  // 13.0 is 2.5 s later, past the short interval. The job throws, yet run_pass still counts it,
  // sets last_run and does not let the exception out.
  EXPECT_EQ(run_pass(s.table, clock.fn()), 1);
  // A thrown job leaves last_ok as the previous run set it.
  EXPECT_FALSE(s.table[0].last_ok);
  EXPECT_EQ(s.table[0].last_run, 13.0);
  EXPECT_EQ(s.table[0].run_count, 3.0);
}

TEST(TimerPass, EntriesRunInRowOrderEachWithItsOwnClockReading) {
  std::vector<std::string> order;
  std::vector<option> t;
  for (const char* n : {"a", "b", "c"}) {
    option o = make_entry(n, [&order, n] {
      order.push_back(n);
      return true;
    }, 1.0, 1.0, 0.0, 0);
    o.last_run = 0.0;
    t.push_back(o);
  }
  // last_run 100 lies after any reading of this clock, so b's elapsed is negative and b never
  // runs.
  t[1].last_run = 100.0;  // not due
  double now = 50.0;
  // The clock adds 1 at each read: a reads 51, b reads 52 and c reads 53. The matching last_run
  // values show one reading per entry, taken even for the skipped b, with the same reading used
  // for the due check and for last_run.
  run_pass(t, [&now] { return now += 1.0; });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(t[0].last_run, 51.0);
  EXPECT_EQ(t[2].last_run, 53.0);
}

// Gives the expected long intervals of the four rows that rewrite_intervals changes, for one
// LoopState.
struct RewriteCase {
  const char* what;
  LoopState state;
  double diff, conlist, imglist, phone;
};

TEST(TimerRewrite, LongIntervalsFollowTheDaemonsState) {
  // The defaults from build_table are diff 11.3, container list 43.7, image list 315.7 and phone
  // 10000. In these cases a down link sets both list rows to 10000 and phone to 4.0, and the
  // states with commands derived shorten diff to 1.1.
  const RewriteCase cases[] = {
      {"link up, nothing received", {true, false, true, 3, 0}, 11.3, 43.7, 315.7, 10000.0},
      {"link up, targets, commands derived, version unsent", {true, true, true, 3, 2}, 1.1, 4.1, 315.7, 10000.0},
      {"link up, targets, quiet, version sent", {true, true, false, 3, 3}, 11.3, 43.7, 315.7, 10000.0},
      {"link down", {false, true, true, 3, 2}, 1.1, 10000.0, 10000.0, 4.0},
      {"link down, nothing received", {false, false, false, 0, 0}, 11.3, 10000.0, 10000.0, 4.0},
  };
  for (const auto& c : cases) {
    std::vector<int> calls, bw;
    int snaps = 0;
    FakeClock clock;
    FakeRand rnd;
    // Each case gets a fresh table, so one case's rewrite cannot carry into the next.
    auto t = build_table(counting_jobs(calls, bw, snaps), 0, 1.0, clock.fn(), rnd.fn());
    // The row indexes are passed in, so they must match build_table's layout, which the first test
    // checks.
    rewrite_intervals(t, kDiffRow, kConListRow, kImgListRow, kPhoneRow, c.state);
    EXPECT_EQ(t[kDiffRow].maxdur, c.diff) << c.what;
    EXPECT_EQ(t[kConListRow].maxdur, c.conlist) << c.what;
    EXPECT_EQ(t[kImgListRow].maxdur, c.imglist) << c.what;
    EXPECT_EQ(t[kPhoneRow].maxdur, c.phone) << c.what;
    EXPECT_EQ(t[0].maxdur, 173.3) << c.what;  // other rows untouched
  }
}

TEST(LinkSilence, ContactTimeoutFromConfiguration) {
  // rejected starts true so the test sees the call clear it for a missing or good value.
  bool rejected = true;
  EXPECT_EQ(cont_msg_timeout({}, &rejected), 456);
  EXPECT_FALSE(rejected);
  EXPECT_EQ(cont_msg_timeout({{"cont_msg_timeout", "3"}}, &rejected), 3);
  EXPECT_FALSE(rejected);
  // Scientific notation is accepted: "1e3" gives 1000.
  EXPECT_EQ(cont_msg_timeout({{"cont_msg_timeout", "1e3"}}, &rejected), 1000);
  // Words, empty or blank text, trailing junk and "nan" all fall back to 456 and set rejected.
  for (const char* bad : {"soon", "", "12abc", "nan", " "}) {
    EXPECT_EQ(cont_msg_timeout({{"cont_msg_timeout", bad}}, &rejected), 456) << bad;
    EXPECT_TRUE(rejected) << bad;
  }
}

TEST(LinkSilence, ClosesAfter55SecondsWithoutInputOrAfterTheContactTimeout) {
  double lmsg = 0, contact = 0;

  // Link down: the input clock follows, nothing closes.
  lmsg = 10, contact = 10;
  // With the link down the input clock is reset to now, so silence counts only while the link is
  // up. The contact clock is left alone.
  Silence s = check_silence(false, 1000, lmsg, contact, 456);
  EXPECT_FALSE(s.close_for_input || s.close_for_contact);
  EXPECT_EQ(lmsg, 1000);
  EXPECT_EQ(contact, 10);

  // Exactly 55 s: still open.
  lmsg = 945, contact = 945;
  // Exactly 55 s of silence is not more than the limit, and the clocks are not reset when nothing
  // closes.
  s = check_silence(true, 1000, lmsg, contact, 456);
  EXPECT_FALSE(s.close_for_input || s.close_for_contact);
  EXPECT_EQ(lmsg, 945);

  // 56 s without input closes the link. 10 s since contact would not, yet a close resets both
  // clocks to now.
  lmsg = 944, contact = 990;
  s = check_silence(true, 1000, lmsg, contact, 456);
  EXPECT_TRUE(s.close_for_input);
  EXPECT_FALSE(s.close_for_contact);
  EXPECT_DOUBLE_EQ(s.input_silence, 56);
  EXPECT_EQ(lmsg, 1000);
  EXPECT_EQ(contact, 1000);

  // 1000 - 543 = 457 s since contact exceeds the 456 s time-out and closes the link, though input
  // came 1 s ago.
  lmsg = 999, contact = 543;
  s = check_silence(true, 1000, lmsg, contact, 456);
  EXPECT_FALSE(s.close_for_input);
  EXPECT_TRUE(s.close_for_contact);
  EXPECT_DOUBLE_EQ(s.contact_elapsed, 457);
  EXPECT_EQ(lmsg, 1000);
  EXPECT_EQ(contact, 1000);

  // 456 s equals the time-out, so it is not exceeded.
  lmsg = 999, contact = 544;  // exactly the time-out
  s = check_silence(true, 1000, lmsg, contact, 456);
  EXPECT_FALSE(s.close_for_contact);
}

class Relay : public ::testing::Test {
 protected:
  // SOCK_SEQPACKET keeps each send as one packet, so the relay sees the same boundaries the test
  // sends.
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The whole packet must go out in one send; a short send fails the test.
  void put(const std::string& p) { ASSERT_EQ(::send(fds_[1], p.data(), p.size(), 0), static_cast<ssize_t>(p.size())); }
  int fds_[2] = {-1, -1};
};

TEST_F(Relay, PacketsPassWholeAndAnOversizedOneIsDroppedNotCut) {
  const std::string big(70000, 'x');
  // A packet exactly kRelayBufSize long still fits and is relayed.
  const std::string edge(kRelayBufSize, 'y');
  put("{\"msg\":1,\"type\":\"a\"}\n");
  put(big);
  put(edge);
  put("{\"msg\":2,\"type\":\"b\"}\n");
  std::vector<std::string> out;
  // relay_packets returns the number of packets handed on. The 70000-byte packet is left out
  // entirely rather than passed on in part, and the packets after it still arrive in order.
  int n = relay_packets(fds_[0], [&](const char* d, std::size_t len) {
    out.emplace_back(d, len);
    return true;
  });
  EXPECT_EQ(n, 3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "{\"msg\":1,\"type\":\"a\"}\n");
  EXPECT_EQ(out[1], edge);
  EXPECT_EQ(out[2], "{\"msg\":2,\"type\":\"b\"}\n");
  // Nothing waiting: returns at once.
  EXPECT_EQ(relay_packets(fds_[0], [](const char*, std::size_t) { return true; }), 0);
}

TEST_F(Relay, AWriteErrorEndsThisRelayAndLaterPacketsWait) {
  put("one");
  put("two");
  std::vector<std::string> out;
  // The sink fails on the first packet, so the relay stops, "one" is not counted and "two" stays
  // queued for the next call.
  EXPECT_EQ(relay_packets(fds_[0], [&](const char* d, std::size_t len) {
              out.emplace_back(d, len);
              return false;
            }),
            0);
  EXPECT_EQ(out, (std::vector<std::string>{"one"}));
  out.clear();
  relay_packets(fds_[0], [&](const char* d, std::size_t len) {
    out.emplace_back(d, len);
    return true;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"two"}));
  // An invalid descriptor yields 0 rather than an error.
  EXPECT_EQ(relay_packets(-1, [](const char*, std::size_t) { return true; }), 0);
}

// The accepted paths are under /dev/ and use only letters, digits, '/', '-', '_' and '.'. The
// rejected ones are empty or a bare /dev/, have another prefix, or contain ';', '$', '(', a space,
// a quote or a newline.
TEST(DockerDrive, OnlyADevicePathMayReachShellText) {
  for (const char* ok : {"/dev/vda", "/dev/sda1", "/dev/mapper/vg0-root", "/dev/nvme0n1p2", "/dev/md/a_b.c"})
    EXPECT_TRUE(is_device_path(ok)) << ok;
  for (const char* bad : {"", "/dev/", "overlay", "/dev/sda; reboot", "/dev/$(id)", "/dev/a b", "dev/sda",
                          "/devx/sda", "/dev/sda\n", "/dev/'a'"})
    EXPECT_FALSE(is_device_path(bad)) << bad;
}

}  // namespace
}  // namespace tarn::timer
