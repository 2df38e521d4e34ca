// The instance statistics report ("ContainerStats2"): which running
// instances are reported in a pass, what a worker gathers for one, and the
// network totals that survive instance and daemon restarts.
//
// Selection runs on the main thread; gathering on one worker thread per
// instance at most (StatsWorkers); the totals file is shared by the workers
// and guarded inside get_actual_bw_and_update.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "instances/OstridList.h"
#include "instances/records.h"

namespace tarn {

// The per-GPU figures of the host and the last-sent averages per instance.
struct StatsMaps {
  std::map<int, float>& gpu_util;
  std::map<int, float>& gpu_temp;
  std::map<int, float>& gpu_mem;
  std::map<std::string, float>& sent_util;
  std::map<std::string, float>& sent_temp;
  std::map<std::string, float>& sent_mem;
};

// The chance that an instance is reported in this pass: 0 unless running;
// grows with the change of its GPU utilisation and temperature since the
// last report, never below 0.1.
float stats_pick_probability(bool running, float util, float sent_util, float temp, float sent_temp);

// First pass: draws once per instance (`draw` gives a value in [0, 1)) and
// returns the names picked by chance, recording their new last-sent values.
std::set<std::string> select_for_stats(const std::vector<Container>& conts, StatsMaps maps,
                                       const std::function<float()>& draw);

// The forwarding port text of an instance (its /etc/forward_port2), read
// beneath the renter's writable layer without following links; "" when
// missing or refused (a link, a FIFO, a directory, more than 64 bytes, or
// anything but a port number: decimal 1 to 65535 without a leading zero,
// as the launch script writes it).
std::string read_forward_port(const std::string& writable_path);
bool is_port_number(const std::string& text);
inline constexpr std::size_t kForwardPortMax = 64;

// The main-thread pass of the statistics report: the running instances
// picked by chance (select_for_stats) or whose forwarding port text differs
// from the last one sent (`ports`; absent reads as ""), each with its port
// text, in list order. Pointers into `conts`. Records nothing in `ports`:
// a port counts as sent only once a worker took its report (submit_stats).
struct StatsPick {
  const Container* cont;
  std::string fwd_port;
};
std::vector<StatsPick> stats_pass(const std::vector<Container>& conts, StatsMaps maps,
                                  const std::function<float()>& draw, const std::map<std::string, std::string>& ports);

// The gathering workers: at most one per instance in flight, run by a few
// threads that stay for the next pass. A thread made and ended for every
// report cost the daemon more than the report itself (its stack mapped,
// faulted in, given back and unmapped, each time with every CPU's TLB
// flushed).
class StatsWorkers {
 public:
  static constexpr std::size_t kThreads = 8;
  explicit StatsWorkers(std::size_t threads = kThreads);
  // Work still queued is dropped; work already running ends on its thread.
  ~StatsWorkers();
  StatsWorkers(const StatsWorkers&) = delete;
  StatsWorkers& operator=(const StatsWorkers&) = delete;

  // Queues `work` for `name`; false (nothing queued) while a worker for
  // `name` is queued or running. `name` is in flight until `work` returned.
  bool submit(const std::string& name, std::function<void()> work);
  // Marks `name` in flight without work, until done(name).
  bool try_start(const std::string& name);
  // Whether a worker for `name` is queued or running.
  bool busy(const std::string& name) const;
  void done(const std::string& name);
  std::size_t in_flight() const;
  std::size_t threads() const;

 private:
  struct State;
  static void serve_(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// Hands the picks of a pass to the workers, one per instance at most: a pick
// whose instance still has a worker queued or running is skipped. `batch`
// gets the names about to be handed out, in order, and returns the runner
// their workers share; `gather` runs on a worker for each, with copies of
// the record, the port text and that runner. A pick's port text is recorded
// in `ports` only once its worker was queued, so a change that a skipped
// instance carries is still a change to the next pass that can run it.
// Returns the names handed out. Main thread only (busy, then submit).
using StatsGatherFn = std::function<void(const Container&, const std::string& fwd_port, const ArgvRunner& run)>;
std::vector<std::string> submit_stats(const std::vector<StatsPick>& picks, StatsWorkers& workers,
                                      std::map<std::string, std::string>& ports,
                                      const std::function<ArgvRunner(std::vector<std::string>)>& batch,
                                      const StatsGatherFn& gather);

// The argument vectors of one instance's docker figures and of its start
// key (the inspection behind the network totals).
std::vector<std::string> stats_argv(const std::string& name);
std::vector<std::string> inspect_argv(const std::string& name);

// The docker figures and start keys of the instances picked in one pass,
// asked of docker once for all of them: one "docker container stats
// --no-stream" and one "docker container inspect", every name an argument.
// Each program start costs the daemon a clone, pipes and wake-ups, and a pass
// used to make two per picked instance.
//
// It is the workers' runner: it answers an instance's own stats_argv and
// inspect_argv from those two runs (the first worker to ask makes the run),
// each answer what a single call for that instance gives: docker's header
// line and the instance's row; an array of its object (name and
// State.StartedAt). Every other argument vector goes to `run` unchanged.
// What the batch cannot answer for an instance is asked of docker for that
// instance alone, as before: docker refuses a whole stats batch when one
// instance is gone since the listing, and then only that one fails; a batch
// that ran out of time (many instances on a slow engine) costs its 30 s once
// and each instance still gets its own bounded call.
class StatsBatch {
 public:
  StatsBatch(std::vector<std::string> names, ArgvRunner run);
  ExecOut operator()(const std::vector<std::string>& argv);

  // docker stats text, one text per row's NAME (header line and row), only
  // for `names`.
  static std::map<std::string, std::string> split_stats(const std::string& text,
                                                         const std::set<std::string>& names);
  // docker inspect text: per name (without docker's leading "/") a compact
  // array holding its object with only Name and State.StartedAt, only for
  // `names`. Parsed without keeping the rest (an object is some kilobytes).
  static std::map<std::string, std::string> split_inspect(const std::string& text,
                                                           const std::set<std::string>& names);

 private:
  struct Part {
    std::mutex mu;
    bool ran = false;
    std::map<std::string, std::string> by_name;
  };
  ExecOut answer_(Part& part, const std::vector<std::string>& argv, const std::string& name, bool stats);

  std::vector<std::string> names_;
  std::set<std::string> wanted_;
  ArgvRunner run_;
  Part stats_, inspect_;
};

// What a worker needs from outside: the bounded command runner, the
// text-to-JSON conversion (script path, input text -> output) and the
// network totals (name, upload, download -> totals).
struct StatsDeps {
  ArgvRunner run;
  std::function<std::string(const std::string& script, const std::string& input)> convert;
  std::function<std::pair<double, double>(const std::string&, double, double)> totals;
};

struct StatsGathered {
  nlohmann::json body;
  std::optional<float> disk_gb;
};

// Seconds that docker stats and du may take each.
inline constexpr int kStatsCommandTimeoutMs = 30000;

// The disk use in gigabytes from a run of "du -d 0 -h -- PATH": the size of
// its total line (SIZE, a tab, PATH), whatever the exit status, since du
// prints the total and exits 1 when some entry could not be read or vanished
// during the walk (a renter's program deleting its temporary files is
// enough). No value without a total line, or for a run past its bound
// (status 124) or cut off (status -1).
std::optional<float> du_total_gb(const ExecOut& du, const std::string& path);
// The sum of the totals of `paths` from one run of "du -d 0 -h -- PATHS",
// or no value when any of them has no total.
std::optional<float> du_total_gb(const ExecOut& du, const std::vector<std::string>& paths);

// The worker's part for one instance: docker's figures through the
// text-to-JSON script, name, forwarding port, port range, network totals and
// the disk use of the writable layer and the anonymous volumes. No value
// (and an error line) when docker's figures cannot be had.
std::optional<StatsGathered> gather_cont_stats(const Container& c, const std::string& fwd_port,
                                               const std::string& script, const StatsDeps& deps);

// The main thread's part before sending: the GPU and disk figures.
void finish_stats_body(nlohmann::json& body, const std::string& name, std::optional<float> disk_gb,
                       StatsMaps maps, std::map<std::string, float>& disk_map);

// The start key of a run from docker's State.StartedAt (a number that grows
// with the start time; the same arithmetic as the totals file always used).
long long bw_start_key(const std::string& started_at);

// Adds the counters of the current run to the totals kept in `file` and
// returns (upload total, download total). A run counts as new when its start
// key differs from the stored one; a file that cannot be read is moved aside
// and the totals start afresh. The counters are returned unchanged when the
// instance cannot be inspected or the file cannot be written.
std::pair<double, double> get_actual_bw_and_update(const std::string& name, double up, double down,
                                                   const std::string& file, const ArgvRunner& run = {});
// Its pure part: the new file object and the totals, from the old object.
std::pair<double, double> bw_fold(nlohmann::json& report, const std::string& name, long long start_key, double up,
                                  double down);

}  // namespace tarn
