// The pieces of the main loop that need no daemon object: the timer table's
// rows and phases, the due rule, the timer pass, the interval rewrite, the
// silence checks of the link and the relay of forked children's packets.
//
// Time and randomness come in as arguments (or function objects), so tests
// drive them exactly; the daemon passes the system clock and glibc's rand(),
// which run_loop seeds. Everything here runs on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "daemon/Ostrid.h"

namespace tarn::timer {

// Seconds since the epoch.
using clock_f = std::function<double()>;
// One draw of a non-negative random int, like rand().
using rand_f = std::function<int()>;

double system_now();
int glibc_rand();

struct RowSpec {
  const char* name;
  double mindur;  // short interval: used while the last run failed
  double maxdur;  // long interval: used while the last run succeeded
};

// The rows before the per-GPU bandwidth rows, in table order.
inline constexpr RowSpec kFixedRows[] = {
    {"docker_inspect_all_f", 91.1, 173.3},
    {"diff_conts_f", 1.3, 11.3},
    {"SendConList_f", 4.1, 107.1},
    {"SendConStats_f", 9.3, 15.9},
    {"SendImgList_f", 71.2, 315.4},
    {"diff_imgs_f", 93.1, 251.3},
    {"phone_home_f", 10.0, 40.0},
    {"keepalive_f", 5.3, 7.7},
    {"uptime_f", 73.0, 85.1},
    {"nvidia_smi_f", 47.5, 77.3},
    {"send_nvidia_smi_f", 67.5, 157.3},
    {"persistence_mode_f", 75.5, 100.5},
    {"nvidia_smi_nvlink_f", 93.7, 181.1},
    {"sys_info_f", 53.3, 71.5},
    {"rsync_sshd", 77.3, 137.9},
    {"uname_f", 300, 800},
    {"meminfo_f", 73, 140},
    {"lscpu_f", 1200, 1800},
    {"hdparm_timing_f", 7221.7, 9337.3},
    {"dd_timing_f", 17947.3, 19779.3},
    {"dmidecode_f", 313.5, 1203.1},
    {"df_f", 331.6, 507.3},
    {"local_ips_f", 600, 900},
};
inline constexpr std::size_t kFixedRowCount = sizeof(kFixedRows) / sizeof(kFixedRows[0]);
inline constexpr RowSpec kSnapshotRow = {"machine_snapshot_f", 86400, 90000};
inline constexpr const char* kBandwidthRowName = "bandwidthTest2";

// Row numbers that the loop hands around.
inline constexpr int kDiffRow = 1;
inline constexpr int kConListRow = 2;
inline constexpr int kImgListRow = 4;
inline constexpr int kPhoneRow = 6;
inline constexpr int kRsyncRow = 14;

// The jobs of one table: one per fixed row (same order), one per GPU index,
// and the snapshot.
struct Jobs {
  std::vector<std::function<bool()>> fixed;  // kFixedRowCount entries
  std::function<bool(int gpu_idx)> bandwidth;
  std::function<bool()> snapshot;
};

// One entry, its first run spread over its long interval: r is one rand()
// draw, the phase fmod((r mod 10000) / 10000 * maxdur + now, maxdur), and
// the last run now minus the phase.
option make_entry(std::string name, std::function<bool()> job, double mindur, double maxdur, double now, int r);

// Short and long interval of a bandwidth row from two rand() draws:
// (r1 mod 100) + 100 and (r2 mod 100) + 500, summed in single precision.
std::pair<double, double> bandwidth_intervals(int r1, int r2);

// The whole table: the fixed rows, one bandwidth row per GPU (when ngpus >
// 0), the snapshot row. Every short interval is multiplied by `timescale`
// here, once. Reads the clock once per row and draws like the daemon always
// has: one draw per row, two more before each bandwidth row.
std::vector<option> build_table(Jobs jobs, int ngpus, double timescale, const clock_f& now, const rand_f& rand);

// The threshold of an entry: its long interval after a success, its short
// one after a failure.
double threshold(const option& o);
// Stores the elapsed time since the entry's last run and tells whether it is
// due: strictly more than the threshold has passed.
bool due(option& o, double now);

// Makes the entry due at `now` (its last run moved back just past its
// threshold; an entry already due is left as it is).
void make_due(option& o, double now);

// Time limit of the programs that a main-thread step runs synchronously.
inline constexpr double kRunLimitSeconds = 60;
inline constexpr double kMinRunLimitSeconds = 10;

// The limit of the programs a row's job runs synchronously: 60 s, or the
// row's long interval when that is shorter, but never under 10 s.
std::chrono::milliseconds row_run_limit(const option& o);

// One timer pass: runs every due entry in row order, each job under
// row_run_limit. An entry's run logs its
// line, runs the job, keeps its result as last_ok (a job that throws keeps
// the previous one), moves the last run to the time read before the test and
// counts the run. Returns the number of entries run.
int run_pass(std::vector<option>& table, const clock_f& now);

// What the interval rewrite looks at.
struct LoopState {
  bool link_open = false;
  bool targets_received = false;
  bool bcontdiff = false;
  int32_t conlist_version = 0;
  int32_t conlist_sent_version = 0;
};

// Rewrites the long intervals of the four rows named by their row numbers.
void rewrite_intervals(std::vector<option>& table, int diff_row, int conlist_row, int imglist_row, int phone_row,
                       const LoopState& s);

// The link silence time-out from `cont_msg_timeout`: 456 when the key is
// absent, or when its value is not a number (then *rejected is set).
double cont_msg_timeout(const conf_t& conf, bool* rejected = nullptr);

// Outcome of the silence checks of one pass.
struct Silence {
  bool close_for_input = false;    // more than 55 s without readable bytes
  bool close_for_contact = false;  // more than the time-out since the last contact
  double input_silence = 0;
  double contact_elapsed = 0;
};

// The silence checks: with the link down lmsgtime follows the clock; with it
// open, each reason to close sets lmsgtime and last_contact to now. The caller
// logs and closes the link for each reason set.
Silence check_silence(bool link_open, double now, double& lmsgtime, double& last_contact, double timeout);

// True for a device path (^/dev/[A-Za-z0-9/_.-]+$): the only form of
// `docker_drive` that may become part of shell text.
bool is_device_path(const std::string& drive);

// Largest child packet that is relayed; a longer one is dropped whole.
inline constexpr std::size_t kRelayBufSize = 65536;

// Relays the packets waiting on the parent end of the socket pair, without
// waiting: each packet is handed to `write` (which returns false on a write
// error, ending the relay for this call). A packet longer than kRelayBufSize
// is dropped with an error line, never cut. Stops when nothing is waiting or
// the receive fails. Returns the number of packets written.
int relay_packets(int fd, const std::function<bool(const char* data, std::size_t n)>& write);

}  // namespace tarn::timer
