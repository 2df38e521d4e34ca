/*
 * Decides which running instances get a statistics report in a pass, and gathers each report on a
 * small worker pool. stats_pass picks instances by a random draw weighted by GPU change, or by a
 * changed forwarding port. submit_stats hands the picks to StatsWorkers, whose detached threads
 * share one State through a shared_ptr and run at most one job per instance name. Workers run
 * their commands through StatsBatch, which answers each instance's docker stats and inspect from
 * one batched run each and falls back to a single call per instance. gather_cont_stats builds the
 * body, get_actual_bw_and_update folds network counters into a JSON totals file under a
 * process-wide mutex, and finish_stats_body adds the GPU and disk figures on the main thread.
 */
#include "reporting/stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "instances/docker_time.h"
#include "instances/layer_file.h"

namespace tarn {
namespace {

using json = nlohmann::json;

// Time bound passed to read_layer_file for the forwarding port file.
constexpr int kForwardPortReadMs = 200;

struct Averages {
  float util = 0, temp = 0, mem = 0;
};

// Means of the host figures over an instance's GPU indexes. A GPU index missing from a map reads
// as 0, and operator[] inserts it into the caller's map. Example: utilisations 40 and 60 give 100
// / 2.000001, about 50.
Averages gpu_averages(const std::vector<int32_t>& idxs, StatsMaps& m) {
  if (idxs.empty()) return {};
  // n starts just above zero; because of the early return, that offset only shifts the quotient by
  // about a millionth.
  float n = 0.000001f, su = 0, st = 0, sm = 0;
  for (int32_t i : idxs) {
    su += m.gpu_util[i];
    st += m.gpu_temp[i];
    sm += m.gpu_mem[i];
    n += 1;
  }
  return {su / n, st / n, sm / n};
}

// Writes `text` to `path` through a temporary file, fsync and rename, so a
// crash leaves the old or the new file, never a torn one.
bool write_atomically(const std::string& text, const std::string& path) {
  // The temporary sits beside the target, so the rename stays within one directory.
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link. O_TRUNC clears what
  // an earlier interrupted write left there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    // A write interrupted by a signal is retried from the same offset.
    if (n < 0 && errno == EINTR) continue;
    // A zero return is treated as failure too, so the loop cannot spin without progress.
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  // The descriptor is closed even when fsync failed, and either failure makes the whole write
  // fail.
  ok = ::close(fd) == 0 && ok;
  // The old file is replaced only after the new bytes were synced. On failure the temporary is
  // removed and the target is left as it was.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

float stats_pick_probability(bool running, float u, float up, float t, float tp) {
  if (!running) return 0.0f;
  float du = std::fabs(u - up), dt = std::fabs(t - tp);
  float mu = std::max(u, up), mt = std::max(t, tp);
  double sum = static_cast<double>(du) / (static_cast<double>(mu) + 25) * 1.2 +
               static_cast<double>(dt) / (static_cast<double>(mt) + 25) * 0.8;
  return static_cast<float>(sum) + 0.1f;
}

// maps is taken by value, but its members are references, so the writes below change the caller's
// maps.
std::set<std::string> select_for_stats(const std::vector<Container>& conts, StatsMaps maps,
                                       const std::function<float()>& draw) {
  std::set<std::string> picked;
  auto log = get_deflog();
  for (const auto& c : conts) {
    Averages a = gpu_averages(c.gpu_idxs_, maps);
    auto iu = maps.sent_util.find(c.name_);
    auto it = maps.sent_temp.find(c.name_);
    // An instance never sent compares against 10000. Example: util 50 gives 9950 / 10025 * 1.2,
    // about 1.19, which is above any draw in [0, 1), so a first report is always picked while
    // running.
    float up = iu == maps.sent_util.end() ? 10000.0f : iu->second;
    float tp = it == maps.sent_temp.end() ? 10000.0f : it->second;
    float p = stats_pick_probability(c.status_ == "running", a.util, up, a.temp, tp);
    // One draw per instance, including stopped ones. A stopped instance has p = 0, so it is never
    // picked.
    float r = draw();
    if (p > r) {
      log->debug("{} SendConStats2 util/temp: {},{} {},{}   {} < {} send", c.name_, up, a.util, tp, a.temp, r, p);
      // The last-sent values move only for picked instances. An unpicked one keeps its old
      // baseline, so its change keeps growing toward a pick.
      maps.sent_util[c.name_] = a.util;
      maps.sent_temp[c.name_] = a.temp;
      maps.sent_mem[c.name_] = a.mem;
      picked.insert(c.name_);
    } else {
      log->debug("{} SendConStats2 util/temp: {},{} {},{}   {} >= {}", c.name_, up, a.util, tp, a.temp, r, p);
    }
  }
  return picked;
}

bool is_port_number(const std::string& text) {
  // The length cap keeps stol within range. A leading '0' rejects "0" and padded forms such as
  // "080".
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  // Only digits remain here, so stol cannot throw. Example: "65535" passes, "65536" fails.
  return std::stol(text) <= 65535;
}

std::string read_forward_port(const std::string& writable_path) {
  if (writable_path.empty()) return "";
  std::string text, why;
  // Reads etc/forward_port2 beneath the writable layer, capped at kForwardPortMax bytes and
  // kForwardPortReadMs.
  LayerRead r = read_layer_file(writable_path, {"etc", "forward_port2"}, kForwardPortMax, kForwardPortReadMs, text, why);
  // Empty text is not checked as a port. It is returned as "", the same as a missing file.
  if (r == LayerRead::ok && !text.empty() && !is_port_number(text)) {
    r = LayerRead::rejected;
    why = "not a port number";
  }
  // Only a refusal is logged. Other read outcomes return "" silently.
  if (r == LayerRead::rejected) get_deflog()->warn("forward_port2 refused ({}): {}", why, writable_path);
  return r == LayerRead::ok ? text : std::string();
}

std::vector<StatsPick> stats_pass(const std::vector<Container>& conts, StatsMaps maps,
                                  const std::function<float()>& draw, const std::map<std::string, std::string>& ports) {
  std::set<std::string> picked = select_for_stats(conts, maps, draw);
  std::vector<StatsPick> out;
  auto log = get_deflog();
  // A static empty string gives prev something to refer to when the name has no entry in ports.
  static const std::string none;
  for (const auto& c : conts) {
    if (c.status_ != "running") continue;
    std::string fwd = read_forward_port(c.writeable_path_);
    auto it = ports.find(c.name_);
    const std::string& prev = it == ports.end() ? none : it->second;
    // Example: no entry in ports and no port file compare "" to "", so only the draw decides.
    const bool send = picked.count(c.name_) || fwd != prev;
    log->debug("{} SendConStats2  sending:{}  fwdport:{} fwdport_: {}", c.name_, send, fwd, prev);
    // The pick points into conts, so conts must outlive the returned vector.
    if (send) out.push_back({&c, std::move(fwd)});
  }
  return out;
}

std::vector<std::string> submit_stats(const std::vector<StatsPick>& picks, StatsWorkers& workers,
                                      std::map<std::string, std::string>& ports,
                                      const std::function<ArgvRunner(std::vector<std::string>)>& batch,
                                      const StatsGatherFn& gather) {
  // Only this thread submits, so an instance found free here is still free
  // below.
  std::vector<const StatsPick*> todo;
  std::vector<std::string> names;
  for (const auto& pick : picks) {
    // A busy name is skipped before the batch is built, so the batch asks docker only for
    // instances that will get a worker.
    if (workers.busy(pick.cont->name_)) {
      get_deflog()->debug("{} SendConStats2: previous report still being gathered", pick.cont->name_);
      continue;
    }
    todo.push_back(&pick);
    names.push_back(pick.cont->name_);
  }
  std::vector<std::string> handed;
  if (todo.empty()) return handed;
  // The runner is built once and copied into every job, so all workers of this pass share its
  // batched answers.
  const ArgvRunner run = batch(names);
  for (const StatsPick* pick : todo) {
    const Container& c = *pick->cont;
    // The Container is copied into the closure, so the worker does not depend on the caller's list
    // staying alive. submit still refuses when the pool is stopping or no thread could be started.
    if (!workers.submit(c.name_, [gather, c, fwd = pick->fwd_port, run] { gather(c, fwd, run); })) {
      get_deflog()->debug("{} SendConStats2: previous report still being gathered", c.name_);
      continue;
    }
    // The port is recorded only after queuing. A refused pick leaves its old value, so the change
    // is seen again next pass.
    ports[c.name_] = pick->fwd_port;
    handed.push_back(c.name_);
  }
  return handed;
}

// Shared by the owner and every detached thread, all under mu. names holds the names queued,
// running or reserved by try_start. idle counts threads waiting on wake, and threads counts those
// alive.
struct StatsWorkers::State {
  mutable std::mutex mu;
  std::condition_variable wake;
  std::set<std::string> names;
  std::deque<std::pair<std::string, std::function<void()>>> queue;
  std::size_t max_threads = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

// Takes the State by shared_ptr so it outlives the StatsWorkers object while a detached thread
// still runs.
void StatsWorkers::serve_(std::shared_ptr<State> st) {
  std::unique_lock<std::mutex> lk(st->mu);
  for (;;) {
    // idle is raised before waiting, so submit sees this thread as free and does not start
    // another.
    ++st->idle;
    st->wake.wait(lk, [&] { return st->stopping || !st->queue.empty(); });
    --st->idle;
    // Stopping wins over queued work. The destructor clears the queue anyway.
    if (st->stopping) break;
    auto [name, work] = std::move(st->queue.front());
    st->queue.pop_front();
    // The lock is released while the work runs, so submit and busy are not blocked by a long
    // report.
    lk.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      get_deflog()->error(std::string("exception send_cont_stats_async: ") + e.what());
    } catch (...) {
      get_deflog()->error("exception(unknown) send_cont_stats_async: ");
    }
    work = nullptr;  // its captures go before the name is free again
    lk.lock();
    // Only after the work ended and the lock is retaken does the name become free for the next
    // submit.
    st->names.erase(name);
  }
  // Decremented under the lock that the loop still holds.
  --st->threads;
}

StatsWorkers::StatsWorkers(std::size_t threads) : st_(std::make_shared<State>()) {
  // A request for zero threads still gets one.
  st_->max_threads = std::max<std::size_t>(threads, 1);
}

StatsWorkers::~StatsWorkers() {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->stopping = true;
  // Names of the dropped jobs stay in names, but nothing submits after stopping.
  st_->queue.clear();
  st_->wake.notify_all();
}

bool StatsWorkers::submit(const std::string& name, std::function<void()> work) {
  std::lock_guard<std::mutex> g(st_->mu);
  // insert fails for a name already queued, running or reserved, which gives one job per name.
  if (st_->stopping || !st_->names.insert(name).second) return false;
  st_->queue.emplace_back(name, std::move(work));
  // A thread more only while none is free and the limit allows.
  if (st_->idle < st_->queue.size() && st_->threads < st_->max_threads) {
    try {
      // The thread gets its own copy of st_. threads is counted only after the thread object was
      // created.
      std::thread(serve_, st_).detach();
      ++st_->threads;
    } catch (const std::system_error& e) {
      get_deflog()->error("statistics worker thread: {}", e.what());
    }
  }
  // With no thread at all, nobody would run the job, so the queue entry and the name are undone
  // and false is returned.
  if (st_->threads == 0) {
    st_->queue.pop_back();
    st_->names.erase(name);
    return false;
  }
  st_->wake.notify_one();
  return true;
}

// Shares names with submit, so a name reserved here blocks submit until done.
bool StatsWorkers::try_start(const std::string& name) {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->names.insert(name).second;
}

bool StatsWorkers::busy(const std::string& name) const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->names.count(name) > 0;
}

void StatsWorkers::done(const std::string& name) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->names.erase(name);
}

std::size_t StatsWorkers::in_flight() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->names.size();
}

std::size_t StatsWorkers::threads() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->threads;
}

std::vector<std::string> stats_argv(const std::string& name) {
  return {"docker", "container", "stats", "--no-stream", name};
}

std::vector<std::string> inspect_argv(const std::string& name) { return {"docker", "container", "inspect", name}; }

namespace {

// A line of docker's table cut at runs of two or more blanks (a single blank
// belongs to a column: "CONTAINER ID", "MEM USAGE / LIMIT").
std::vector<std::string> table_columns(const std::string& line) {
  // Example: "abc  MEM USAGE / LIMIT   x" gives "abc", "MEM USAGE / LIMIT" and "x".
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t end = i;
    while (end < line.size() && !(line[end] == ' ' && end + 1 < line.size() && line[end + 1] == ' ')) ++end;
    size_t last = end;
    while (last > i && line[last - 1] == ' ') --last;
    out.push_back(line.substr(i, last - i));
    // i resumes at the blank run, which the skip at the top of the loop passes.
    i = end;
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> StatsBatch::split_stats(const std::string& text,
                                                           const std::set<std::string>& names) {
  std::map<std::string, std::string> out;
  std::string header;
  size_t name_col = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    // The first non-blank line is taken as the header, and its NAME position selects the column
    // for every row.
    if (header.empty()) {
      auto cols = table_columns(line);
      auto it = std::find(cols.begin(), cols.end(), "NAME");
      if (it == cols.end()) return out;  // not the table this reads
      name_col = static_cast<size_t>(it - cols.begin());
      header = line;
      continue;
    }
    auto cols = table_columns(line);
    // Each row is given the header so the text looks like a single-instance run. A repeated name
    // keeps its last row.
    if (cols.size() > name_col && names.count(cols[name_col])) out[cols[name_col]] = header + "\n" + line + "\n";
  }
  return out;
}

std::map<std::string, std::string> StatsBatch::split_inspect(const std::string& text,
                                                             const std::set<std::string>& names) {
  std::map<std::string, std::string> out;
  json arr = json::parse(
      text,
      [](int depth, json::parse_event_t ev, json& parsed) {
        // Keys other than Name and State at object level, and StartedAt inside State, are dropped
        // while parsing.
        if (ev != json::parse_event_t::key) return true;
        if (depth == 2) return parsed == "Name" || parsed == "State";
        if (depth == 3) return parsed == "StartedAt";
        return false;
      },
      false);
  if (!arr.is_array()) return out;
  for (auto& obj : arr) {
    if (!obj.is_object()) continue;
    auto n = obj.find("Name");
    if (n == obj.end() || !n->is_string()) continue;
    std::string name = n->get<std::string>();
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    // Wrapped in a one-element array, the shape a single inspect prints.
    if (names.count(name)) out[name] = json::array({std::move(obj)}).dump();
  }
  return out;
}

StatsBatch::StatsBatch(std::vector<std::string> names, ArgvRunner run)
    : run_(std::move(run)) {
  // Duplicate names are dropped, and first order is kept for the batched argument list.
  for (auto& n : names)
    if (wanted_.insert(n).second) names_.push_back(std::move(n));
}

ExecOut StatsBatch::operator()(const std::vector<std::string>& argv) {
  // Only the exact single-instance form for a name of this batch is answered from the batch.
  if (argv.size() == 5 && argv == stats_argv(argv[4]) && wanted_.count(argv[4]))
    return answer_(stats_, argv, argv[4], true);
  if (argv.size() == 4 && argv == inspect_argv(argv[3]) && wanted_.count(argv[3]))
    return answer_(inspect_, argv, argv[3], false);
  return run_(argv);
}

ExecOut StatsBatch::answer_(Part& part, const std::vector<std::string>& argv, const std::string& name, bool stats) {
  {
    std::lock_guard<std::mutex> g(part.mu);
    // The first worker to ask runs the batch while holding part.mu. Later askers wait on the mutex
    // and then read the split result.
    if (!part.ran) {
      part.ran = true;
      // The single-instance argv minus its last element, the name, followed by every batch name.
      std::vector<std::string> all(argv.begin(), argv.end() - 1);
      all.insert(all.end(), names_.begin(), names_.end());
      ExecOut got = run_(all);
      if (stats) {
        // Docker prints no row at all when it refuses the batch.
        if (got.status == 0) part.by_name = split_stats(got.out, wanted_);
      } else {
        // Docker prints the objects it found also when it misses one.
        part.by_name = split_inspect(got.out, wanted_);
      }
    }
    auto it = part.by_name.find(name);
    if (it != part.by_name.end()) {
      ExecOut mine{0, std::move(it->second), ""};
      // Each answer is handed out once. A second ask for the same name goes to docker alone.
      part.by_name.erase(it);
      return mine;
    }
  }
  // Reached outside the lock, so the single-instance fallbacks of several workers can run in
  // parallel.
  return run_(argv);
}

std::optional<StatsGathered> gather_cont_stats(const Container& c, const std::string& fwd_port,
                                               const std::string& script, const StatsDeps& deps) {
  try {
    ExecOut st = deps.run(stats_argv(c.name_));
    if (st.status != 0)
      throw std::runtime_error("docker container stats exit " + std::to_string(st.status) + ": " + st.err.substr(0, 200));
    StatsGathered g;
    // json::parse throws on text the conversion could not make into JSON, which also ends in no
    // value.
    g.body = json::parse(deps.convert(script, st.out));
    if (!g.body.is_object()) throw std::runtime_error("ContainerStats2 output is not an object");
    g.body["name"] = c.name_;
    if (!fwd_port.empty()) g.body["ssh_forwarder_port"] = fwd_port;
    // at and get throw when the byte counters are missing or not numbers.
    double down = g.body.at("eth0_bwd").get<double>();
    double up = g.body.at("eth0_bwu").get<double>();
    auto totals = deps.totals(c.name_, up, down);
    g.body["start_port"] = c.port_first_;
    g.body["end_port"] = c.port_last_;
    // totals returns (upload, download), matching the order of its arguments.
    g.body["eth0_bwu"] = totals.first;
    g.body["eth0_bwd"] = totals.second;
    if (!c.writeable_path_.empty()) {
      // The image's volumes take the instance's disk as its layer does.
      std::vector<std::string> paths{c.writeable_path_};
      paths.insert(paths.end(), c.anon_volumes_.begin(), c.anon_volumes_.end());
      // "--" keeps a path beginning with '-' from being read as an option. -d 0 prints one line
      // per path.
      std::vector<std::string> argv{"du", "-d", "0", "-h", "--"};
      argv.insert(argv.end(), paths.begin(), paths.end());
      // Without a writable path, disk_gb stays empty and finish_stats_body keeps the last figure.
      g.disk_gb = du_total_gb(deps.run(argv), paths);
    }
    get_deflog()->info("!{} ContainerStats2() send_cont_stats_async {} {} {} ", c.name_, fwd_port, c.port_first_,
                       c.port_last_);
    return g;
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("exception send_cont_stats_async: ") + e.what());
  } catch (...) {
    get_deflog()->error("exception(unknown) send_cont_stats_async: ");
  }
  return std::nullopt;
}

std::optional<float> du_total_gb(const ExecOut& du, const std::string& path) {
  // The runner logs a run past its bound itself.
  if (du.status == 124 || du.status < 0) return std::nullopt;
  // The total is the line of the path itself; with -d 0 it is the only one.
  const std::string tail = "\t" + path;
  std::string total;
  for (const std::string& line : split(du.out, '\n')) {
    // Only lines that end in a tab and exactly this path count, and a size must precede them.
    if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) continue;
    std::string size = line.substr(0, line.size() - tail.size());
    size.erase(std::remove_if(size.begin(), size.end(), [](unsigned char ch) { return std::isspace(ch); }),
               size.end());
    // If several lines match, the last non-empty size wins.
    if (!size.empty()) total = std::move(size);
  }
  if (total.empty()) {
    get_deflog()->debug("du {}: exit {} without a total; no disk figure: {}", path, du.status, du.err.substr(0, 200));
    return std::nullopt;
  }
  // What could not be read counts as nothing; the rest is still the figure.
  if (du.status != 0)
    get_deflog()->debug("du {}: exit {}, total kept: {}", path, du.status, du.err.substr(0, 200));
  return humanstr_to_float(total);
}

// Example: totals 1.5 and 0.5 give 2.0. An empty path list gives 0.
std::optional<float> du_total_gb(const ExecOut& du, const std::vector<std::string>& paths) {
  float sum = 0;
  for (const auto& p : paths) {
    // A path without its line would lower the figure: none is given then.
    auto one = du_total_gb(du, p);
    if (!one) return std::nullopt;
    sum += *one;
  }
  return sum;
}

void finish_stats_body(json& body, const std::string& name, std::optional<float> disk_gb, StatsMaps maps,
                       std::map<std::string, float>& disk_map) {
  // Without a new figure the last stored one is reported, or 0 if none was ever stored.
  if (disk_gb) disk_map[name] = *disk_gb;
  char buf[64];
  auto fmt = [&buf](float v) {
    // "%f" prints six decimals, so 42.5 becomes "42.500000".
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
    return std::string(buf);
  };
  // operator[] yields 0 for a name never selected and inserts it into the caller's maps.
  body["gpu_temp"] = fmt(maps.sent_temp[name]);
  body["gpu_util"] = fmt(maps.sent_util[name]);
  body["vmem_usage"] = fmt(maps.sent_mem[name]);
  body["disk_util"] = static_cast<double>(disk_map[name]);
}

long long bw_start_key(const std::string& started_at) {
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0, frac = 0;
  // At least six fields are required; the fraction is read but not used.
  if (std::sscanf(started_at.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%dZ", &year, &mon, &day, &hour, &min, &sec, &frac) < 6)
    throw std::runtime_error("StartedAt is not a time: " + started_at.substr(0, 64));
  // Kept exactly as the totals file has always stored it (year and month as
  // read), so files written before stay comparable.
  std::tm tm{};
  tm.tm_year = year;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = 0;
  // mktime normalises out-of-range fields and reads them as local time.
  return static_cast<long long>(std::mktime(&tm));
}

std::pair<double, double> bw_fold(json& report, const std::string& name, long long start_key, double up,
                                  double down) {
  double acc_up = 0, acc_down = 0;
  // A name met for the first time starts with nothing accumulated.
  if (report.contains(name)) {
    const json& m = report.at(name);
    acc_up = m.at("acc_bwu").get<double>();
    acc_down = m.at("acc_bwd").get<double>();
    const double last_up = m.at("last_bwu").get<double>();
    const double last_down = m.at("last_bwd").get<double>();
    // A new run: its key differs either way (the key does not reduce the
    // month, so a restart across a month end can give a smaller key), or its
    // counters fell, which only a new run does.
    if (m.at("started").get<long long>() != start_key || up < last_up || down < last_down) {
      // The finished run's last counters move into the accumulated totals. Example: last 100, now
      // 20 gives acc 100 and a total of 120.
      acc_up += last_up;
      acc_down += last_down;
    }
  }
  // The member is rewritten whole, so the file always holds the five numbers that
  // get_actual_bw_and_update checks.
  report[name] = {{"started", start_key}, {"acc_bwu", acc_up}, {"acc_bwd", acc_down}, {"last_bwu", up},
                  {"last_bwd", down}};
  return {up + acc_up, down + acc_down};
}

std::pair<double, double> get_actual_bw_and_update(const std::string& name, double up, double down,
                                                   const std::string& file, const ArgvRunner& run) {
  // One mutex for every caller in the process, whatever the file, so read, fold and write of the
  // totals never interleave.
  static std::mutex bw_report_mu_;
  std::lock_guard<std::mutex> g(bw_report_mu_);
  try {
    // Without a given runner, the inspect runs bounded by kStatsCommandTimeoutMs.
    ExecOut insp = (run ? run : ArgvRunner([](const std::vector<std::string>& a) {
                      return run_argv_bounded(a, std::chrono::milliseconds(kStatsCommandTimeoutMs));
                    }))(inspect_argv(name));
    if (insp.status != 0) throw std::runtime_error("docker container inspect exit " + std::to_string(insp.status));
    // at(0) throws on an empty array, so an unknown instance returns its counters unchanged.
    json obj = json::parse(insp.out).at(0);
    const long long key = bw_start_key(obj.at("State").at("StartedAt").get<std::string>());

    json report = json::object();
    std::string text = ::file_to_string(file);
    // Empty text is treated as a fresh file.
    if (!text.empty()) {
      try {
        report = json::parse(text);
        if (!report.is_object()) throw std::runtime_error("not a JSON object");
        // Every member must carry the five numbers; a torn member is a torn file.
        for (auto& [k, m] : report.items()) {
          (void)k;
          for (const char* f : {"acc_bwu", "acc_bwd", "last_bwu", "last_bwd"}) (void)m.at(f).get<double>();
          (void)m.at("started").get<long long>();
        }
      } catch (const std::exception& e) {
        // The unreadable file is kept aside under a name carrying the current epoch seconds.
        const std::string aside = file + ".bad-" + std::to_string(std::time(nullptr));
        ::rename(file.c_str(), aside.c_str());
        get_deflog()->error("bw_report unreadable ({}); moved to {}, totals start afresh", e.what(), aside);
        report = json::object();
      }
    }
    auto totals = bw_fold(report, name, key, up, down);
    // On write failure the raw counters are returned, so this report carries no totals and the
    // next pass reads the previous file.
    if (!write_atomically(report.dump(), file)) {
      get_deflog()->error("exception get_actual_bw_and_update: cannot write {}", file);
      return {up, down};
    }
    return totals;
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("exception get_actual_bw_and_update: ") + e.what());
  } catch (...) {
    get_deflog()->error("exception(unknown) get_actual_bw_and_update: ");
  }
  return {up, down};
}

}  // namespace tarn
