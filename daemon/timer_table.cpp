/*
 * Builds and drives the daemon's timer table, the list of periodic jobs the main loop runs.
 * build_table makes the rows, each with a randomised first phase. run_pass runs every row whose
 * threshold has passed and records its result, which picks the next interval. rewrite_intervals
 * retunes four rows' long intervals from loop state, and make_due pulls a row forward. The file
 * also holds loop helpers for the link's silence time-out, device path checks and relaying child
 * packets.
 */
#include "daemon/timer_table.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/exec.h"
#include "foundation/log.h"

namespace tarn::timer {

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only spreads timer phases: not security relevant.
int glibc_rand() { return std::rand(); }

option make_entry(std::string name, std::function<bool()> job, double mindur, double maxdur, double now, int r) {
  option o;
  o.name = std::move(name);
  o.pcmd_ = std::move(job);
  o.mindur = mindur;
  o.maxdur = maxdur;
  // Spreads first runs over the long interval: r=12345, maxdur=100, now=1000 gives
  // (2345/10000*100+1000) mod 100 = 23.45, so last_run is 976.55 and the row is first due once the
  // clock passes 1076.55.
  const double phase = std::fmod(static_cast<double>(r % 10000) / 10000.0 * maxdur + now, maxdur);
  o.last_run = now - phase;
  o.last_ok = true;
  o.run_count = 1.0;
  o.factor1 = 1.0;
  o.factor2 = 1.0;
  return o;
}

std::pair<double, double> bandwidth_intervals(int r1, int r2) {
  // Example: r1=250 and r2=7 give 150 and 507.
  const float mindur = static_cast<float>(r1 % 100) + 100.0f;
  const float maxdur = static_cast<float>(r2 % 100) + 500.0f;
  return {mindur, maxdur};
}

std::vector<option> build_table(Jobs jobs, int ngpus, double timescale, const clock_f& now, const rand_f& rand) {
  if (jobs.fixed.size() != kFixedRowCount)
    throw std::invalid_argument("timer table: " + std::to_string(jobs.fixed.size()) + " jobs for " +
                                std::to_string(kFixedRowCount) + " rows");
  std::vector<option> table;
  for (std::size_t i = 0; i < kFixedRowCount; ++i) {
    const RowSpec& s = kFixedRows[i];
    const double t = now();
    // Only the short interval is scaled by timescale; each fixed job is moved out of `jobs`, so
    // `jobs.fixed` is left holding emptied functions.
    table.push_back(make_entry(s.name, std::move(jobs.fixed[i]), s.mindur * timescale, s.maxdur, t, rand()));
  }
  for (int g = 0; g < ngpus; ++g) {
    const int r1 = rand();
    const int r2 = rand();
    auto [mindur, maxdur] = bandwidth_intervals(r1, r2);
    auto bw = jobs.bandwidth;
    // Captures a copy of the bandwidth job and the GPU index; with no bandwidth job the row just
    // reports success.
    std::function<bool()> job = [bw, g] { return bw ? bw(g) : true; };
    const double t = now();
    table.push_back(make_entry(kBandwidthRowName, std::move(job), mindur * timescale, maxdur, t, rand()));
  }
  const double t = now();
  table.push_back(make_entry(kSnapshotRow.name, std::move(jobs.snapshot), kSnapshotRow.mindur * timescale,
                             kSnapshotRow.maxdur, t, rand()));
  return table;
}

double threshold(const option& o) { return o.last_ok ? o.maxdur : o.mindur; }

bool due(option& o, double now) {
  o.elapsed = now - o.last_run;
  return o.elapsed > threshold(o);
}

void make_due(option& o, double now) {
  // The extra 0.001 makes `due` strictly true: threshold 11.3 at now 100 sets last_run 88.699, so
  // elapsed is 11.301.
  const double ready = now - threshold(o) - 0.001;
  if (o.last_run > ready) o.last_run = ready;
}

std::chrono::milliseconds row_run_limit(const option& o) {
  // Not below kMinRunLimitSeconds: the loop rewrites some long intervals to
  // about a second, far too short for a docker command on a busy host.
  const double s = std::clamp(o.maxdur > 0 ? o.maxdur : kRunLimitSeconds, kMinRunLimitSeconds, kRunLimitSeconds);
  return std::chrono::milliseconds(static_cast<long long>(s * 1000));
}

int run_pass(std::vector<option>& table, const clock_f& now) {
  int ran = 0;
  for (auto& o : table) {
    const double t = now();
    if (!due(o, t)) continue;
    try {
      get_deflog()->info("{}  {:03.2f}-{:03.2f} > {:03.2f}  mindur:{} maxdur:{}", o.name, t, o.last_run,
                         threshold(o), o.mindur, o.maxdur);
      // A stuck program (a hung docker engine) costs one bounded wait.
      ScopedRunLimit limit(row_run_limit(o));
      // If the job throws, this assignment never happens, so last_ok keeps its previous value.
      o.last_ok = o.pcmd_ ? o.pcmd_() : true;
    } catch (const std::exception& e) {
      get_deflog()->error(std::string("exception opt.pcmd_(): ") + e.what());
    } catch (...) {
      get_deflog()->error("exception(unknown) opt.pcmd_(): ");
    }
    if (!o.last_ok) get_deflog()->debug("command {} error!", o.name);
    // Set even after an exception, so a throwing job still waits a full interval instead of
    // rerunning on every pass.
    o.last_run = t;
    o.run_count += 1.0;
    ++ran;
  }
  return ran;
}

void rewrite_intervals(std::vector<option>& table, int diff_row, int conlist_row, int imglist_row, int phone_row,
                       const LoopState& s) {
  const auto n = static_cast<int>(table.size());
  // Out-of-range or negative row numbers give nullptr, so that row is simply left alone.
  auto row = [&](int i) -> option* { return i >= 0 && i < n ? &table[static_cast<std::size_t>(i)] : nullptr; };
  option* diff = row(diff_row);
  option* conlist = row(conlist_row);
  option* imglist = row(imglist_row);
  option* phone = row(phone_row);

  // A fast 1.1 s diff only while targets arrived and bcontdiff is set.
  if (diff) diff->maxdur = s.targets_received && s.bcontdiff ? 1.1 : 11.3;
  if (conlist)
    conlist->maxdur = s.targets_received && s.conlist_version != s.conlist_sent_version ? 4.1 : 43.7;
  if (imglist) imglist->maxdur = 315.7;
  if (s.link_open) {
    if (phone) phone->maxdur = 10000.0;
  } else {
    // Reports wait for the link; reconnecting is what matters now.
    if (phone) phone->maxdur = 4.0;
    if (conlist) conlist->maxdur = 10000.0;
    if (imglist) imglist->maxdur = 10000.0;
  }
}

double cont_msg_timeout(const conf_t& conf, bool* rejected) {
  if (rejected) *rejected = false;
  auto it = conf.find("cont_msg_timeout");
  if (it == conf.end()) return 456;
  const std::string& text = it->second;
  const char* begin = text.c_str();
  char* end = nullptr;
  // Cleared first so a leftover ERANGE from earlier code is not taken as strtod's.
  errno = 0;
  const double v = std::strtod(begin, &end);
  // The whole text must be the number: "12abc" or "" would silently mean
  // something else.
  const bool whole = end != begin && end != nullptr && *end == '\0';
  if (!whole || std::isnan(v) || errno == ERANGE) {
    if (rejected) *rejected = true;
    return 456;
  }
  return v;
}

Silence check_silence(bool link_open, double now, double& lmsgtime, double& last_contact, double timeout) {
  Silence s;
  s.input_silence = now - lmsgtime;
  // Read before any reset so contact_elapsed reflects the old value.
  const double contact = last_contact;
  s.contact_elapsed = now - contact;
  if (!link_open) {
    // While the link is down the input silence never grows, so a newly opened link starts counting
    // from zero.
    lmsgtime = now;
    return s;
  }
  if (s.input_silence > 55) {
    s.close_for_input = true;
    last_contact = now;
    lmsgtime = now;
  }
  // Both reasons can be set in one call; each reset moves both stamps to now.
  if (s.contact_elapsed > timeout) {
    s.close_for_contact = true;
    last_contact = now;
    lmsgtime = now;
  }
  return s;
}

bool is_device_path(const std::string& drive) {
  static const std::string prefix = "/dev/";
  // Requires at least one character after the prefix, so "/dev/" alone is rejected.
  if (drive.size() <= prefix.size() || drive.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < drive.size(); ++i) {
    const char c = drive[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int relay_packets(int fd, const std::function<bool(const char* data, std::size_t n)>& write) {
  if (fd < 0) return 0;
  // One buffer per thread, allocated on first use and reused across calls.
  static thread_local std::vector<char> buf(kRelayBufSize);
  int written = 0;
  for (;;) {
    // MSG_TRUNC makes recv report the packet's real length, so a longer
    // packet is seen (and dropped whole) instead of being cut.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN or EWOULDBLOCK means the queue is drained.
      break;  // nothing waiting, or the pair is broken
    }
    // A zero-byte result also ends this call.
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > kRelayBufSize) {
      get_deflog()->error("child_fwd: dropped a child message of {} bytes (more than {})", n, kRelayBufSize);
      // The oversized packet was already consumed by recv, so the loop moves on to the next one.
      continue;
    }
    // A failed write stops the relay and is not counted.
    if (!write(buf.data(), static_cast<std::size_t>(n))) break;
    ++written;
  }
  return written;
}

}  // namespace tarn::timer
