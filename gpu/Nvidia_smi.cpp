/*
 * The NVIDIA layer of Device_smi. It counts GPUs from nvidia-smi's XML or from stored PCI bus ids,
 * and writes the GPU report and the NVLink text from forked children. It turns host indexes into
 * GPU UUIDs for docker's device arguments, and reads each instance's GPUs back from
 * NVIDIA_VISIBLE_DEVICES, from the report's VM UUID lists or from a bounded probe. Its shared
 * state is the UUID cache and the probe hold-off table, both guarded by layer_mutex_, plus two
 * store keys. init must run first: it records bus ids, freezes the UUID mapping and may switch
 * docker's nvidia runtime to the shim before cdi_ is set, and get_num_gpus, device_args and
 * assign_cont_gpus branch on cdi_.
 */
#include "gpu/Nvidia_smi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/store.h"
#include "foundation/store_keys.h"
#include "foundation/strutil.h"
#include "foundation/bounded_run.h"
#include "instances/host_images.h"

namespace tarn {

namespace {

using json = nlohmann::json;

// Written by the link child from make_gpu_smi_link_info and read back by get_gpu_smi_link_info.
constexpr const char* kNvlinkFile = "nvidia_smi_nvl.txt";
// A copy of docker's config taken before switch_runtime_ rewrites it; the rewritten config is
// first written to the staging file, then moved into place with sudo.
constexpr const char* kBackupFile = "daemon.json.backup";
constexpr const char* kStagingFile = "tmp_daemon.json";
// Reads nvidia-uvm's major number from /proc/devices and creates its character device node with
// minor 0 and mode 666.
constexpr const char* kDeviceNodeScript =
    "D=`grep nvidia-uvm /proc/devices | awk '{print $1}'`\n"
    "mknod -m 666 /dev/nvidia-uvm c $D 0";
// 16 << 20 = 16,777,216 bytes: the default output cap of the report, count and init commands.
constexpr size_t kReportOutputCap = size_t(16) << 20;
// 65,536 bytes for the probe run inside an instance, far below the report cap.
constexpr size_t kProbeOutputCap = 64 * 1024;

void flush_logs() {
  for (const auto& l : get_deflog()->loggers) l->flush();
}

// Ends a forked report child: no exit handlers (a copy of a threaded
// daemon), only our own buffers flushed.
[[noreturn]] void end_child(int status) {
  // _exit runs no exit handlers and flushes no stdio buffers, so the loggers and every open C
  // stream are flushed here first, or the child's last lines would be lost.
  flush_logs();
  std::fflush(nullptr);
  ::_exit(status);
}

// The body of a report child, then its end: status 0, or 1 and 2 when
// something escaped the body.
template <class F>
[[noreturn]] void run_child(F&& body) {
  int status = 0;
  try {
    // Exceptions the body lets out are caught here, so a report child never unwinds into the
    // daemon's copied stack.
    body();
  } catch (const std::exception& e) {
    std::cerr << "async_ Exectption caught in child process: " << e.what() << std::endl;
    status = 1;
  } catch (...) {
    std::cerr << "async_ Unknown exception caught in child process." << std::endl;
    status = 2;
  }
  end_child(status);
}

// Example: {0,2,3} gives "0,2,3"; an empty vector gives "".
std::string join_ints(const std::vector<int>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// Standard base-10 conversion: leading blanks skipped, stopping at the first
// non-digit, 0 without digits; clamped to int.
int to_index(const std::string& piece) {
  // Example: " 12x" gives 12, "abc" gives 0; on a 64-bit long, "99999999999" is clamped to
  // INT_MAX.
  errno = 0;
  long v = std::strtol(piece.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// A speed word read as a whole: no leading white space, nothing left over,
// in range.
bool whole_float(const std::string& word) {
  // Example: "25.781" passes; " 25" fails on its leading blank, "25GB/s" on what is left over, and
  // "1e999" on ERANGE.
  if (word.empty() || std::isspace(static_cast<unsigned char>(word[0]))) return false;
  errno = 0;
  char* end = nullptr;
  std::strtof(word.c_str(), &end);
  return errno != ERANGE && end == word.c_str() + word.size();
}

// Walks the keys one object at a time and returns a copy of the value reached, or a null json as
// soon as a step is not an object or lacks its key, so callers can compare the result without
// checking each level.
json lookup(const json& j, std::initializer_list<const char*> path) {
  const json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object()) return json();
    auto it = cur->find(k);
    if (it == cur->end()) return json();
    cur = &*it;
  }
  return *cur;
}

// The fixed two-GPU report used under mock_smi, in the shape the real report has after the script.
json mock_report() {
  auto insert = [](int idx, double temp, int width) {
    return json{{"idx", idx},           {"product_name", "NVIDIA GeForce GTX 1650 SUPER"},
                {"totalram", 4096},     {"freeram", 3715},
                {"cur_power", 0.0},     {"max_power", 100.0},
                {"cur_temp", temp},     {"max_temp", 93.0},
                {"gpu_curclock", 1.704}, {"gpu_maxclock", 2.13},
                {"pci_gen", 3},         {"pci_width", width},
                {"display_active", false}};
  };
  return json{
      {"cuda_version", "13.0"},
      {"driver_version", "580.95.05"},
      {"gpu_temp", {{"0", 36.0}, {"1", 34.0}}},
      {"gpu_util", {{"0", 0.0}, {"1", 0.0}}},
      {"vmem_usage", {{"0", 0.3720703125}, {"1", 0.3720703125}}},
      {"pci_and_minor_no_info",
       json::array({{{"minor_number", 0}, {"pci_bus_id", "00000000:10:00.0"}},
                    {{"minor_number", 1}, {"pci_bus_id", "00000000:21:00.0"}}})},
      {"uuid_idx_mapping",
       {{"GPU-1dcd4781-c68a-b48d-e220-61f43d609a17", 1}, {"GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4", 0}}},
      {"inserts", json::array({insert(0, 36.0, 16), insert(1, 34.0, 4)})},
  };
}

// cap defaults to the report cap; only the instance probe passes a smaller one.
BoundedOptions bounded(std::chrono::milliseconds limit, std::map<std::string, std::string> env,
                       bool merge_stderr, size_t cap = kReportOutputCap) {
  BoundedOptions o;
  o.limit = limit;
  o.env = std::move(env);
  o.merge_stderr = merge_stderr;
  o.max_output = cap;
  return o;
}

std::string describe(const BoundedResult& r, std::chrono::milliseconds limit) {
  // Not started is tested first, then the time-out; only a run that ended on its own reports its
  // exit status.
  if (!r.started) return "could not be started";
  if (r.timed_out) return "did not answer within " + std::to_string(seconds_of(limit)) + " s";
  return "exit status " + std::to_string(r.status);
}

}  // namespace

// ---- free functions ------------------------------------------------------

const std::string& mock_gpu_report_text() {
  // Built and dumped once, on first use; the initialisation of a function-local static is
  // thread-safe.
  static const std::string text = mock_report().dump();
  return text;
}

// Every line that contains "GPU" opens the next entry, numbered from 0 with uuid "GPUID". A line
// of exactly four words adds its third word as a link speed, or "0" when that word is not a whole
// float. Four-word lines before any GPU line land in entry -1. Example: "GPU 0: ..." followed by "
// Link 0: 25.781 GB/s" gives links[0].link_speeds = {"25.781"}.
std::map<int, nvlink> parse_nvlink(std::string text) {
  // Matches leading blanks, trailing blanks, or a run of two or more blanks; with "$1" the first
  // two become empty and a run shrinks to its single captured blank.
  static const std::regex normaliser("^ +| +$|( ) +", std::regex::ECMAScript);
  std::map<int, nvlink> links;
  // Tabs are dropped before splitting, so only blanks separate the words.
  text.erase(std::remove(text.begin(), text.end(), '\t'), text.end());
  int index = -1;
  for (const auto& line : split(text, "\n")) {
    const std::string normalised = std::regex_replace(line, normaliser, "$1");
    std::vector<std::string> words;
    for (const auto& w : split(normalised, " "))
      if (!w.empty()) words.push_back(w);
    if (words.empty()) continue;
    if (line.find("GPU") != std::string::npos) {
      ++index;
      links[index] = nvlink{"GPUID", {}, {}};
    } else if (words.size() == 4) {
      links[index].link_speeds.push_back(whole_float(words[2]) ? words[2] : "0");
    }
  }
  return links;
}

// The pairs come out in array order as (pci_bus_id, minor_number); a missing or wrongly typed
// field throws inside the try and gives no value, so a partial list is never returned.
std::optional<std::vector<std::pair<std::string, int>>> get_bus_and_node_from_smi_json(json report) {
  try {
    if (report.is_object() && report.contains("pci_and_minor_no_info")) {
      std::vector<std::pair<std::string, int>> out;
      for (const auto& e : report.at("pci_and_minor_no_info"))
        out.emplace_back(e.at("pci_bus_id").get<std::string>(), e.at("minor_number").get<int>());
      return out;
    }
    get_deflog()->error("SMI has no pci_and_minor_no_info field, is otxt_tojson.py out of date?");
    return std::nullopt;
  } catch (const std::exception& e) {
    get_deflog()->error("JSON parsing exception: {}", e.what());
    return std::nullopt;
  }
}

// Always has a value; the keys come out in std::map's sorted order.
std::optional<std::string> serialize_uuid_idx_mapping(std::map<std::string, int> mapping) {
  json j = json::object();
  for (const auto& [k, v] : mapping) j[k] = v;
  return j.dump();
}

// Keeps an entry only when its key passes is_gpu_uuid and its value is a non-negative integer
// accepted by is_gpu_index, or an unsigned value of at most max_gpu_index; every other entry is
// logged with its text escaped and then dropped. Example: {"GPU-…": 0, "x": 1} keeps one entry.
std::optional<std::map<std::string, int>> checked_uuid_idx_mapping(const json& obj, const char* where) {
  if (!obj.is_object()) return std::nullopt;
  std::map<std::string, int> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const json& v = it.value();
    const bool index_ok = (v.is_number_integer() && v.get<long long>() >= 0 &&
                           is_gpu_index(v.get<long long>())) ||
                          (v.is_number_unsigned() && v.get<unsigned long long>() <= max_gpu_index);
    if (!is_gpu_uuid(it.key()) || !index_ok) {
      get_deflog()->error("{}: dropping GPU mapping entry {}: {} (not a GPU UUID and an index 0..{})", where,
                          json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace),
                          v.dump(-1, ' ', false, json::error_handler_t::replace), max_gpu_index);
      continue;
    }
    out[it.key()] = static_cast<int>(v.get<long long>());
  }
  // A mapping whose every entry was dropped counts as none, the same as a non-object.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, int>> deserialize_uuid_idx_mapping(std::string text) {
  // Parsed without exceptions: bad text comes back as a discarded value, not a throw.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return checked_uuid_idx_mapping(j, store_keys::kUuidIdxMapping);
}

// ---- construction, count, persistence (4.102) ----------------------------

Nvidia_smi::Nvidia_smi(const std::map<std::string, std::string>& args, NvidiaSeams seams)
    : Device_smi(args, kBandwidthTestImageNvidia), seams_(std::move(seams)) {}

double Nvidia_smi::now_() const {
  // The seam replaces the clock. Otherwise this is steady-clock seconds as a double, the unit
  // probe_held_until_ and seams_.probe_backoff use.
  if (seams_.now) return seams_.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::map<std::string, std::string> Nvidia_smi::smi_env_() const {
  std::map<std::string, std::string> env{
      {"LC_ALL", "en_US.UTF-8"}, {"LANG", "en_US.UTF-8"}, {"LANGUAGE", "en_US.UTF-8"}};
  // cmd_env_ is applied after the UTF-8 locale, so an entry there overrides it.
  for (const auto& [k, v] : cmd_env_) env[k] = v;
  return env;
}

int Nvidia_smi::get_num_gpus() {
  // skip_nv reports one GPU without asking anything; in CDI mode a stored bus-id list wins even
  // over mock_smi.
  if (cfg_.count("skip_nv")) return 1;
  if (cdi_) {
    auto ids = read_from_store(store_keys::kPciBusIds, deserialize_bus_id_array);
    if (ids) {
      get_deflog()->info("get_num_gpus: using pci_bus_id array; found {} nvidia gpus", ids->size());
      return static_cast<int>(ids->size());
    }
  }
  if (cfg_.count("mock_smi")) return 2;
  get_deflog()->info("get_num_gpus: nvidia-smi -x -q");
  // A time-out throws, since a guessed count would be wrong; a non-zero exit still goes to the
  // parser, which gives 0 when the element is missing.
  auto r = run_bounded({"nvidia-smi", "-x", "-q"}, bounded(seams_.count_limit, cmd_env_, false));
  if (r.timed_out)
    throw std::runtime_error("nvidia-smi -x -q did not answer within " + std::to_string(seconds_of(seams_.count_limit)) +
                             " s: GPU count unknown");
  const int n = get_num_gpus_from_smi_xml(r.output);
  get_deflog()->info("found {} nvidia gpus.", n);
  return n;
}

// Example: "<attached_gpus>2</attached_gpus>" gives 2. Text without the element, a closing tag
// before the opening one, or a body stoi rejects all give 0.
int Nvidia_smi::get_num_gpus_from_smi_xml(const std::string& text) {
  static const std::string open = "<attached_gpus>";
  static const std::string close = "</attached_gpus>";
  const size_t a = text.find(open);
  const size_t b = text.find(close);
  try {
    if (a == std::string::npos || b == std::string::npos || b < a + open.size())
      throw std::invalid_argument("no attached_gpus element");
    const std::string piece = text.substr(a + open.size(), b - a - open.size());
    // An empty element is no GPU (a negative count would pass as "some").
    if (piece.empty()) return 0;
    return std::stoi(piece);
  } catch (const std::exception&) {
    std::cout << "exception parsing nvidia-smi -x -q " << std::endl;
    return 0;
  }
}

bool Nvidia_smi::enable_persistence_mode() {
  // timeout sends TERM after 60 s and KILL 75 s later; the result is not looked at, and the method
  // reports true either way.
  if (!cfg_.count("mock_smi")) aexec_prog({"sudo", "timeout", "-k", "75", "60", "nvidia-smi", "-pm", "1"}, smi_env_());
  return true;
}

// ---- GPU report and NVLink (4.103) ----------------------------------------

json Nvidia_smi::get_host_gpu_smi_json() {
  auto it = cfg_.find("installpath");
  // installpath is joined to the script name with no separator added, so it has to end in one.
  const std::string installpath = it == cfg_.end() ? std::string() : it->second;
  std::string text;
  if (cfg_.count("mock_smi")) {
    text = mock_gpu_report_text();
  } else {
    // Whatever nvidia-smi printed goes to the script, whatever its status:
    // its error text becomes the report's "ERROR".
    auto r = run_bounded({"nvidia-smi", "-x", "-q"}, bounded(seams_.report_limit, smi_env_(), false));
    if (!r.ok()) get_deflog()->warn("nvidia-smi -x -q {}", describe(r, seams_.report_limit));
    const std::string script = installpath + "otxt_tojson.py";
    const char* argv[] = {script.c_str(), "-c", "nvidia_smi2", nullptr};
    // Output of a run that timed out is dropped, and the script gets empty input.
    text = pipe_exec(script.c_str(), argv, r.timed_out ? std::string() : r.output, get_deflog());
  }
  get_deflog()->debug("get_host_gpu_smi_json: got {}", text);
  // Throws on text that is not JSON; every caller either catches or lets the error leave on
  // purpose.
  json j = json::parse(text);
  if (!j.is_object()) throw std::runtime_error("the GPU report is not a JSON object");
  return j;
}

int Nvidia_smi::make_gpu_smi_json() {
  // The parent always returns 1, even when fork fails (pid < 0), and records the child only when
  // there is one. The child never returns, because run_child ends it with _exit.
  const pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) last_report_child_ = pid;
    return 1;
  }
  run_child([this] {
    try {
      json report = get_host_gpu_smi_json();
      // Waits for the file lock, since this child has nothing else to do.
      write_gpu_report_file(report, true);
    } catch (const std::exception& e) {
      get_deflog()->error("[578] nvidia_smi exception : {}", e.what());
    } catch (...) {
      get_deflog()->error("[579] nvidia_smi exception(unknown): ");
    }
  });
}

int Nvidia_smi::make_gpu_smi_link_info() {
  // Under mock_smi no child is forked, and the old text stays as it is.
  if (cfg_.count("mock_smi")) return 1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) last_report_child_ = pid;
    return 1;
  }
  run_child([this] {
    auto r = run_bounded({"nvidia-smi", "nvlink", "-s"}, bounded(seams_.nvlink_limit, smi_env_(), false));
    get_deflog()->trace("nvidia-smi nvlink -s: {}", r.output);
    if (r.ok()) {
      // A reader never meets a half-written text.
      const std::string tmp = std::string(kNvlinkFile) + "." + std::to_string(::getpid());
      if (filedetail::write_file(r.output, tmp) && std::rename(tmp.c_str(), kNvlinkFile) != 0)
        std::remove(tmp.c_str());
    } else {
      // A failed or late run leaves the previous file as it was, so readers keep the last good
      // figures.
      get_deflog()->warn("nvidia-smi nvlink -s {}: {} kept", describe(r, seams_.nvlink_limit), kNvlinkFile);
    }
  });
}

int Nvidia_smi::get_gpu_smi_link_info(std::vector<json>& items, bool& changed) {
  if (cfg_.count("mock_smi")) return 1;
  const std::string text = ::file_to_string(kNvlinkFile);
  // Shorter texts never count as changed, but they are still remembered. Example: a missing file
  // reads as "", changed is false, and the next real text then counts as changed.
  changed = text.size() >= 9 && text != last_nvlink_text_;
  last_nvlink_text_ = text;
  auto links = parse_nvlink(text);
  // Entries 0 and up in order; lines before the first GPU line (entry -1,
  // "No devices were found" among them) belong to no GPU.
  for (auto& [i, record] : links) {
    if (i < 0) continue;
    record.speeds.clear();
    // Each speed word is either a whole float or "0", so strtof reads it fully. A GPU whose links
    // sum to 0.01 or less gets no item.
    for (const auto& s : record.link_speeds) record.speeds.push_back(std::strtof(s.c_str(), nullptr));
    float sum = 0.0f;
    for (float s : record.speeds) sum += s;
    if (sum > 0.01f) items.push_back(json{{"gpu_uuid", record.uuid}, {"idx", i}, {"nvlink_bw", sum}});
  }
  return 1;
}

std::optional<json> Nvidia_smi::bandwidth_test_json(int gpu_idx) {
  // Fixed figures, with no docker run and no pull.
  if (cfg_.count("mock_smi"))
    return json{{"gpu_idx", gpu_idx}, {"bw_cpu_dev", 12.5}, {"bw_dev_cpu", 13.2}, {"bw_dev_ram", 320.0}};
  return Device_smi::bandwidth_test_json(gpu_idx);
}

// ---- identity and assignment (4.104) --------------------------------------

bool Nvidia_smi::freeze_uuid_idx_mapping() {
  // A valid mapping already in the store is kept and never replaced by a newer report. True only
  // when one is stored, or this call stored one.
  if (read_from_store(store_keys::kUuidIdxMapping, deserialize_uuid_idx_mapping)) return true;
  json report = get_host_gpu_smi_json();
  if (report.is_object() && report.contains("uuid_idx_mapping")) {
    auto mapping = checked_uuid_idx_mapping(report["uuid_idx_mapping"], "GPU report uuid_idx_mapping");
    if (!mapping) return false;
    return write_to_store(store_keys::kUuidIdxMapping, *mapping, serialize_uuid_idx_mapping,
                          deserialize_uuid_idx_mapping, std::nullopt, false)
        .has_value();
  }
  return false;
}

// Tries three sources in turn: the store; nvidia_smi.json as it is; that text again with its last
// byte dropped. The first one that parses decides, even when its mapping turns out empty. Read and
// parse errors end in no value, never a throw.
std::optional<std::map<std::string, int>> Nvidia_smi::get_uuid_idx_mapping() {
  auto log = get_deflog();
  log->debug("Nvidia_VM_smi: loading uuid_idx_mapping.");
  if (auto stored = read_from_store(store_keys::kUuidIdxMapping, deserialize_uuid_idx_mapping)) {
    log->debug("Nvidia_smi: got uuid_idx_mapping from store!");
    return stored;
  }
  auto from_report = [](const json& j) -> std::optional<std::map<std::string, int>> {
    if (j.is_object() && j.contains("uuid_idx_mapping")) {
      get_deflog()->debug("make_gpu_smi_json: found existing!");
      return checked_uuid_idx_mapping(j.at("uuid_idx_mapping"), "nvidia_smi.json uuid_idx_mapping");
    }
    return std::nullopt;
  };
  try {
    std::string text = ::file_to_string(kGpuReportFile);
    try {
      log->debug("make_gpu_smi_json: trying from old smi...");
      return from_report(json::parse(text));
    } catch (...) {
      log->warn("Unable to parse old smi json, attempting fix: \n {}", text);
      try {
        // Covers a file with one stray trailing byte, e.g. '{"a":1}}' parses after the drop.
        if (!text.empty()) text.pop_back();
        return from_report(json::parse(text));
      } catch (...) {
        log->warn("Failed to fix old smi json, recreating. ");
        return std::nullopt;
      }
    }
  } catch (const std::exception& e) {
    log->error("get_uuid_idx_mapping: Exception caught: {}", e.what());
  } catch (...) {
    log->error("get_uuid_idx_mapping: Unknown exception caught");
  }
  return std::nullopt;
}

std::map<std::string, int> Nvidia_smi::uuid_cache() {
  {
    // The lock is not held across get_uuid_idx_mapping, which reads the store and a file.
    std::lock_guard<ForkSafeMutex> lock(layer_mutex_);
    if (!uuid_idx_cache_.empty()) return uuid_idx_cache_;
  }
  auto mapping = get_uuid_idx_mapping();
  std::lock_guard<ForkSafeMutex> lock(layer_mutex_);
  // A cache that another thread filled in the meantime is kept. When nothing was found the cache
  // stays empty, so the next call looks again.
  if (uuid_idx_cache_.empty() && mapping) uuid_idx_cache_ = *mapping;
  return uuid_idx_cache_;
}

std::optional<std::vector<std::string>> Nvidia_smi::map_idxs_to_uuids(const std::vector<int>& idxs) {
  const auto cache = uuid_cache();
  if (cache.empty()) return std::nullopt;
  int top = -1;
  // The table maps index to UUID. Example: cache {A:1, B:0} gives table [B, A]; idxs {1} give {A},
  // and idxs {2} give no value. Indexes missing from the cache leave empty strings, which
  // device_args rejects.
  for (const auto& [uuid, idx] : cache) top = std::max(top, idx);
  // Cached indexes are checked 0..1023, so the table stays small.
  std::vector<std::string> table(static_cast<size_t>(top + 1));
  for (const auto& [uuid, idx] : cache) {
    if (idx < 0 || idx >= static_cast<int>(table.size())) {
      get_deflog()->error("GPU idx {} is not in range.", idx);
      return std::nullopt;
    }
    table[static_cast<size_t>(idx)] = uuid;
  }
  std::vector<std::string> out;
  for (int idx : idxs) {
    if (idx < 0 || idx >= static_cast<int>(table.size())) {
      get_deflog()->error("Device idx {} out of range.", idx);
      return std::nullopt;
    }
    out.push_back(table[static_cast<size_t>(idx)]);
  }
  return out;
}

std::optional<std::vector<std::string>> Nvidia_smi::map_idxs_to_pci_bus_ids(const std::vector<int>& idxs) {
  // Indexes are positions in the stored bus-id list; any index outside it gives no value at all,
  // not a shorter list.
  auto ids = read_from_store(store_keys::kPciBusIds, deserialize_bus_id_array);
  if (!ids) return std::nullopt;
  std::vector<std::string> out;
  for (int idx : idxs) {
    if (idx < 0 || idx >= static_cast<int>(ids->size())) return std::nullopt;
    out.push_back((*ids)[static_cast<size_t>(idx)]);
  }
  return out;
}

std::optional<std::vector<std::string>> Nvidia_smi::device_args(const std::vector<int>& gpu_idxs) {
  std::vector<std::string> args;
  // mock_smi omits the runtime flag, so the instance starts under docker's default runtime.
  if (!cfg_.count("mock_smi")) args.push_back("--runtime=nvidia");
  args.push_back("--env");
  if (cdi_) {
    // CDI mode passes host indexes as they are. Example: {0,1} gives --runtime=nvidia --env
    // NVIDIA_VISIBLE_DEVICES=0,1.
    args.push_back("NVIDIA_VISIBLE_DEVICES=" + join_ints(gpu_idxs));
    return args;
  }
  auto uuids = map_idxs_to_uuids(gpu_idxs);
  if (!uuids) return std::nullopt;
  for (size_t i = 0; i < uuids->size(); ++i) {
    // A gap in the mapping: the instance would silently get fewer GPUs.
    if ((*uuids)[i].empty()) {
      get_deflog()->error("device_args: no GPU UUID is known for index {}", gpu_idxs[i]);
      return std::nullopt;
    }
  }
  args.push_back("NVIDIA_VISIBLE_DEVICES=" + join(*uuids));
  return args;
}

namespace {

// Indexes of the UUIDs through the cache, joined by ","; unknown ones are
// logged and left out.
std::string map_uuids(const std::vector<std::string>& uuids, const std::map<std::string, int>& cache,
                      bool print_steps) {
  // Example: cache {A:1, B:0} and uuids [B, X, A] give "0,1", with X logged and skipped.
  std::vector<int> idxs;
  for (const auto& u : uuids) {
    if (print_steps) std::cerr << "processing: " << u << std::endl;
    auto it = cache.find(u);
    if (it == cache.end()) {
      get_deflog()->error("List() could not map GPU UUID {}", u);
      continue;
    }
    idxs.push_back(it->second);
  }
  return join_ints(idxs);
}

}  // namespace

std::optional<std::string> Nvidia_smi::probe_instance_(const Container& c, const std::map<std::string, int>& cache) {
  // Only instance names are probed. The hold-off key is the container id, or the name when the id
  // is empty.
  if (!is_instance_name(c.name_)) return std::nullopt;
  const std::string key = c.id_.empty() ? c.name_ : c.id_;
  const double now = now_();
  {
    std::lock_guard<ForkSafeMutex> lock(layer_mutex_);
    auto it = probe_held_until_.find(key);
    if (it != probe_held_until_.end()) {
      // While the hold-off lasts there is no probe at all; an expired entry is erased, so one
      // time-out costs only one hold-off.
      if (now < it->second) return std::nullopt;
      probe_held_until_.erase(it);
    }
  }
  // nvidia-smi inside the instance is the renter's program: bounded, its
  // output capped, its status real.
  auto r = run_bounded({"docker", "exec", c.name_, "nvidia-smi", "-L"},
                       bounded(seams_.probe_limit, cmd_env_, true, kProbeOutputCap));
  if (r.timed_out) {
    {
      std::lock_guard<ForkSafeMutex> lock(layer_mutex_);
      // Example: a time-out at now = 100 with a backoff of 300 means no probe of this instance
      // until now reaches 400. A non-zero exit sets no hold-off.
      probe_held_until_[key] = now + seams_.probe_backoff;
    }
    get_deflog()->warn("docker exec {} nvidia-smi -L did not answer within {} s; not asked again for {} s", c.name_,
                       seconds_of(seams_.probe_limit), seams_.probe_backoff);
    return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  std::cerr << "got nvidia-smi output: " << std::endl << r.output;
  std::string text = map_uuids(parse_nvidia_list(r.output), cache, true);
  std::cerr << "got: " << text << std::endl;
  return text;
}

std::string Nvidia_smi::assign_cont_gpus(std::vector<Container>& conts) {
  std::string summary;
  // A missing or unreadable report leaves a null json, so the VM branch finds no vm_uuids and
  // falls back to the environment value.
  json report;
  try {
    report = json::parse(::file_to_string(kGpuReportFile));
  } catch (const std::exception& e) {
    get_deflog()->warn("assign_cont_gpus(): cannot read nvidia_smi.json yet, reading gives error: {}", e.what());
    report = json();
  } catch (...) {
    get_deflog()->warn("assign_cont_gpus(): cannot read nvidia_smi.json yet, reading gives error: unknown.");
    report = json();
  }
  const auto cache = uuid_cache();

  // The text for each record comes from one of these sources. With an empty cache it is the raw
  // NVIDIA_VISIBLE_DEVICES. UUIDs in that value are mapped through the cache. A running record
  // outside CDI mode is read from the report's vm_uuids when it is a VM, or from a probe
  // otherwise. Anything else takes the raw value.
  for (auto& c : conts) {
    const std::string v = c.env_["NVIDIA_VISIBLE_DEVICES"];
    std::string text;
    if (cache.empty()) {
      text = v;
    } else {
      auto uuids = parse_nvidia_list(v);
      if (!uuids.empty()) {
        text = map_uuids(uuids, cache, false);
      } else if (!cdi_ && c.status_ == "running") {
        std::cerr << "checking branch for VM SMI for running legacy containers: " << c.name_ << std::endl;
        if (OstridList::is_vm(c)) {
          std::cerr << "checking VM container branch" << std::endl;
          const json vm = lookup(report, {"vm_uuids"});
          if (vm.is_object() && vm.contains(c.name_)) {
            std::vector<std::string> listed;
            const json& arr = vm.at(c.name_);
            // A non-array entry is walked as an empty list and logged just below; each element
            // that is not a GPU UUID string is dropped.
            for (const auto& u : arr.is_array() ? arr : json::array()) {
              if (u.is_string() && is_gpu_uuid(u.get_ref<const std::string&>()))
                listed.push_back(u.get<std::string>());
              else
                get_deflog()->error("vm_uuids of {}: dropping {}: not a GPU UUID", c.name_,
                                    u.dump(-1, ' ', false, json::error_handler_t::replace));
            }
            if (!arr.is_array()) get_deflog()->error("vm_uuids of {}: not an array", c.name_);
            text = map_uuids(listed, cache, false);
          } else {
            text = v;
          }
        } else {
          std::cerr << "checking branch for non-vm containers" << std::endl;
          std::optional<std::string> probed;
          // mock_smi never probes, so a record with no UUIDs in its environment keeps its raw
          // value.
          if (!cfg_.count("mock_smi")) probed = probe_instance_(c, cache);
          text = probed ? *probed : v;
        }
      } else {
        text = v;
      }
    }
    std::vector<int32_t> idxs;
    // Example: "0,2" gives {0,2}; a piece without digits gives 0 through to_index.
    for (const auto& piece : split(text, ",")) idxs.push_back(to_index(piece));
    c.gpu_idxs_ = idxs;
    summary += c.name_ + " " + join_ints(std::vector<int>(idxs.begin(), idxs.end())) + " ";
  }
  return summary;
}

// ---- start-up and CDI mode (4.105) ----------------------------------------

int Nvidia_smi::init(OstridList& list) {
  // The copy is what cdi_init and switch_runtime_ later ask whether any instance is running.
  olist_.conts = list.conts;
  olist_.inspect_text = list.inspect_text;
  auto step = [this](const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::string shown;
    for (const auto& a : argv) shown += a + " ";
    auto r = run_bounded(argv, bounded(seams_.init_limit, env, true));
    // Each step is only logged: a failed or late step does not stop init.
    get_deflog()->info("init: {}: {}", shown, describe(r, seams_.init_limit));
  };
  if (!cfg_.count("skip_nv") && !cfg_.count("mock_smi")) {
    step({"sudo", "nvidia-smi", "-pm", "ENABLED"}, smi_env_());
  } else {
    std::cout << "skipping nvidia-smi test." << std::endl;
  }
  if (!cfg_.count("mock_smi")) {
    step({"/sbin/modprobe", "nvidia-uvm"}, cmd_env_);
    step({"sh", "-c", kDeviceNodeScript}, cmd_env_);
  }
  // Bus ids are recorded only when olist_ shows no running instance; otherwise the list stored by
  // an earlier init is kept.
  cdi_init(olist_.cur_running().empty());
  get_deflog()->info("Nvidia_smi::init: cdi={}", cdi_ ? "true" : "false");
  // Counted after cdi_init, so in CDI mode the count comes from the stored bus ids.
  const int n = get_num_gpus();
  num_gpus_ = n;
  return n;
}

// cdi_ is set only at the end of the chain: the mapping frozen, a non-empty bus-id list stored,
// then the runtime switched (or mock_smi). Any earlier stop leaves cdi_ false. A switch error is
// logged, but errors from the report read are not caught here.
void Nvidia_smi::cdi_init(bool record_bus_ids) {
  if (record_bus_ids) {
    json report = get_host_gpu_smi_json();
    if (auto pairs = get_bus_and_node_from_smi_json(report)) {
      std::vector<std::string> ids;
      for (const auto& p : *pairs) ids.push_back(p.first);
      get_deflog()->info("Boot GPU PCI Bus IDs: {}", join(ids));
      write_to_store(store_keys::kPciBusIds, ids, serialize_string_array, deserialize_bus_id_array, std::nullopt,
                     false);
    }
  }
  if (!freeze_uuid_idx_mapping()) return;
  auto ids = read_from_store(store_keys::kPciBusIds, deserialize_bus_id_array);
  if (!ids || ids->empty()) return;
  if (cfg_.count("mock_smi")) {
    cdi_ = true;
    return;
  }
  try {
    switch_runtime_();
    cdi_ = true;
  } catch (const std::exception& e) {
    get_deflog()->warn("Error enabling CDI mode, proceeding without: {}", e.what());
  }
}

namespace {

// docker info as JSON; throws when docker does not answer in time or not
// with a JSON object.
json docker_info(std::chrono::milliseconds limit, const std::map<std::string, std::string>& env) {
  // Prints the whole of docker info as one JSON object.
  auto r = run_bounded({"docker", "info", "-f", "{{json .}}"}, bounded(limit, env, false));
  if (!r.ok()) throw std::runtime_error("docker info " + describe(r, limit));
  json j = json::parse(r.output);
  if (!j.is_object()) throw std::runtime_error("docker info did not answer with a JSON object");
  return j;
}

// dockerd runs the shim as root: only a file that root alone may change.
void check_shim(const std::string& path) {
  // lstat does not follow links, so a symlink fails the regular-file test. Example: root-owned
  // 0755 passes; 0775 fails on group write, and 0644 on missing execute bits.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw std::runtime_error("runtime shim " + path + " is missing");
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0111) == 0 || (st.st_mode & 022) != 0)
    throw std::runtime_error("runtime shim " + path +
                             " must be a regular executable file owned by root and writable by root only");
}

// Docker answered, with another runtime path: waiting longer changes nothing.
struct WrongRuntime : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

void Nvidia_smi::switch_runtime_() {
  // Held as json so that the comparisons with lookup's result are json equality; a missing path
  // (null) never equals it.
  const json shim = seams_.shim;
  json info = docker_info(seams_.docker_info_limit, cmd_env_);
  // Nothing to do when docker already runs the shim: no backup, no rewrite, no restart.
  if (lookup(info, {"Runtimes", "nvidia", "path"}) == shim) return;

  // Restarting docker stops every running instance.
  if (!olist_.cur_running().empty())
    throw std::runtime_error("switching docker's nvidia runtime needs a docker restart, and instances are running");
  check_shim(seams_.shim);

  const std::string text = tarn::file_to_string(seams_.docker_config);
  // A retried switch must not replace the original with the rewritten file.
  const json current = json::parse(text, nullptr, false);
  const bool names_shim = !current.is_discarded() && lookup(current, {"runtimes", "nvidia", "path"}) == shim;
  // The backup is written unless one exists and the config already names the shim. Example: on a
  // first switch there is no backup, so it is saved; on a retry after the rewrite, the saved
  // original stays.
  if (!path_exists(kBackupFile) || !names_shim) tarn::string_to_file(text, kBackupFile);

  // This parse throws, so an unparsable config stops the switch after its backup.
  json conf = json::parse(text);
  if (!conf.is_object()) throw std::runtime_error(seams_.docker_config + " is not a JSON object");
  // operator[] creates runtimes and nvidia when they are missing; every other key of the config is
  // kept.
  conf["runtimes"]["nvidia"]["path"] = seams_.shim;
  if (!filedetail::write_file(conf.dump(), kStagingFile))
    throw std::runtime_error(std::string("cannot write ") + kStagingFile);

  // The staged file is moved over docker's config with sudo; a failure throws before docker is
  // restarted.
  auto mv = run_bounded({"sudo", "mv", kStagingFile, seams_.docker_config}, bounded(seams_.init_limit, cmd_env_, true));
  if (!mv.ok()) throw std::runtime_error("sudo mv " + std::string(kStagingFile) + " " + seams_.docker_config + ": " +
                                         describe(mv, seams_.init_limit));
  auto restart =
      run_bounded({"sudo", "systemctl", "restart", "docker"}, bounded(seams_.init_limit, cmd_env_, true));
  if (!restart.ok()) throw std::runtime_error("sudo systemctl restart docker: " + describe(restart, seams_.init_limit));

  // The flag may be set only once docker itself runs the shim.
  const auto deadline = std::chrono::steady_clock::now() + seams_.docker_info_limit;
  std::string last_error;
  // Polls every 250 ms, each docker info bounded by the time left. Errors from a docker that is
  // still starting are remembered and retried. A wrong runtime path ends the wait at once, and
  // running out of time throws with the last error.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    try {
      json after = docker_info(left, cmd_env_);
      const json path = lookup(after, {"Runtimes", "nvidia", "path"});
      if (path == shim) return;
      throw WrongRuntime("after the restart docker runs nvidia as " + path.dump() + ", not the shim");
    } catch (const WrongRuntime&) {
      throw;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  throw std::runtime_error("docker did not answer within " + std::to_string(seconds_of(seams_.docker_info_limit)) +
                           " s after the restart" + (last_error.empty() ? "" : ": " + last_error));
}

}  // namespace tarn
