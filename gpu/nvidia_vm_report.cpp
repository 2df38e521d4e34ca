/*
 * Merges the host's GPU report with each checked guest report into one report keyed by host-wide
 * GPU index, in one of two modes. In CDI mode the host's GPUs are renumbered by the positions of
 * their bus ids in the stored boot order, and each VM's indexes by its NVIDIA_VISIBLE_DEVICES;
 * otherwise every report is matched by UUID against a mapping that only the host may extend. Both
 * modes fill one Merged accumulator, copying it per report and committing the copy only when that
 * report merges without an exception. merge_vm_reports then adds the host's error and the first
 * driver and CUDA versions found.
 */
#include "gpu/nvidia_vm_report.h"

#include <set>
#include <stdexcept>

#include "foundation/log.h"
#include "foundation/strutil.h"
#include "gpu/Nvidia_smi.h"
#include "gpu/checks/nvidia_ids.h"

namespace tarn {

namespace {

using json = nlohmann::json;

// Indexed by the same m in every loop below, in step with Merged::metric.
constexpr const char* kMetrics[] = {"gpu_temp", "gpu_util", "vmem_usage"};

// The five accumulators of a merge; each stays null until something goes in.
struct Merged {
  // One object per kMetrics entry, keyed by the host-wide index written as decimal text.
  json metric[3];
  json inserts;
  json vm_uuids;
};

// Guest texts in one log line: the first few, and how many more.
std::string clip_list(const std::vector<std::string>& items) {
  std::string out;
  // At most four items, each cut to 64 characters; e.g. six items give the first four, then ", ...
  // 2 more".
  for (size_t i = 0; i < items.size() && i < 4; ++i) out += (i ? ", " : "") + items[i].substr(0, 64);
  if (items.size() > 4) out += ", ... " + std::to_string(items.size() - 4) + " more";
  return out;
}

// A JSON string comes back unquoted; any other value is dumped, with invalid UTF-8 replaced
// instead of throwing.
std::string as_text(const json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The host's GPUs renumbered to the positions of their bus ids in the stored
// boot order.
void merge_host_cdi(const VmMergeInput& in, Merged& acc, int& expected) {
  const std::string& tag = in.tag;
  auto log = get_deflog();
  // (*bus)[i].first is the bus id of host GPU i; no value ends the host merge with only a warning.
  auto bus = get_bus_and_node_from_smi_json(in.host);
  if (!bus) {
    log->warn("{} host_gpu_smi json does not contain PCI bus info; are all GPUs in VMs?", tag);
    return;
  }
  if (!in.stored_bus_ids) {
    log->error("{} Initialized in CDI mode but pci_bus_ids are missing!", tag);
    return;
  }
  // The expected total is the boot-order length, even when the host report turns out not to be an
  // object just below.
  expected = static_cast<int>(in.stored_bus_ids->size());
  std::map<std::string, int> position;
  // emplace keeps the first position of a repeated bus id; e.g. stored order {B, A} with host GPU
  // 0 on bus A gives host-wide index 1.
  for (size_t i = 0; i < in.stored_bus_ids->size(); ++i) position.emplace((*in.stored_bus_ids)[i], static_cast<int>(i));
  if (!in.host.is_object()) return;

  // A GPU whose bus id the boot order does not know has no host-wide index:
  // it is left out rather than given another GPU's.
  std::set<size_t> warned;
  // warned makes each unknown GPU warn once, although it may be met in inserts and again in every
  // metric.
  auto position_of = [&](size_t i) -> std::optional<int> {
    auto it = position.find((*bus)[i].first);
    if (it != position.end()) return it->second;
    if (warned.insert(i).second)
      log->warn("{} host GPU {} (bus id {}) is not among the stored boot-order bus ids; left out", tag, i,
                (*bus)[i].first);
    return std::nullopt;
  };

  if (in.host.contains("inserts")) {
    // Inserts are gathered on a copy: an index past the bus list or an idx that is not a number
    // drops all host inserts and ends the host merge, so its metrics are skipped too.
    json inserts = acc.inserts;
    try {
      for (const auto& e : in.host.at("inserts")) {
        if (!e.is_object() || !e.contains("idx")) continue;
        const unsigned i = e.at("idx").get<unsigned>();
        if (i >= bus->size())
          throw std::out_of_range("host GPU index " + std::to_string(i) + " beyond its " +
                                  std::to_string(bus->size()) + " bus ids");
        auto p = position_of(i);
        if (!p) continue;
        json copy = e;
        copy["idx"] = *p;
        inserts.push_back(std::move(copy));
      }
    } catch (const std::exception& e) {
      log->error("{} host GPU data not merged: {}", tag, e.what());
      return;
    }
    acc.inserts = std::move(inserts);
  }
  // Each metric fails on its own: a non-numeric key (stoi throws) or an out-of-range index logs
  // and stops that metric, but entries already written into acc stay.
  for (int m = 0; m < 3; ++m) {
    if (!in.host.contains(kMetrics[m])) continue;
    try {
      for (const auto& [key, value] : in.host.at(kMetrics[m]).items()) {
        const int i = std::stoi(key);
        if (i < 0 || static_cast<size_t>(i) >= bus->size())
          throw std::out_of_range("host GPU index " + std::to_string(i) + " beyond its bus ids");
        auto p = position_of(static_cast<size_t>(i));
        if (!p) continue;
        acc.metric[m][std::to_string(*p)] = value;
      }
    } catch (const std::exception& e) {
      log->error("{} error processing host {}: {}", tag, kMetrics[m], e.what());
    }
  }
}

// Host-wide indexes of a VM runner's NVIDIA_VISIBLE_DEVICES entries.
std::vector<int> assigned_gpus(const VmMergeInput& in, const std::string& name, const std::string& value) {
  // A numeric piece is taken as the index itself, any other is looked up in the stored mapping;
  // e.g. "0,X" with X stored as 3 gives {0, 3}. Unknown pieces are warned about and skipped, so
  // the result can be shorter than the list.
  std::vector<int> assigned;
  for (const auto& piece : split(value, ",")) {
    try {
      assigned.push_back(std::stoi(piece));
      continue;
    } catch (const std::exception&) {
    }
    std::optional<std::map<std::string, int>> mapping;
    // The stored mapping is asked anew for each non-numeric piece.
    if (in.stored_mapping) mapping = in.stored_mapping();
    if (mapping && mapping->count(piece)) {
      assigned.push_back(mapping->at(piece));
    } else {
      get_deflog()->warn("{} Unable to recognize GPU identifier {} for NVIDIA_VISIBLE_DEVICES for VM {}.", in.tag,
                         piece, name);
    }
  }
  return assigned;
}

void merge_vms_cdi(const VmMergeInput& in, Merged& acc) {
  auto log = get_deflog();
  // A report whose container_id names no running instance is skipped before any of its data is
  // read.
  for (const auto& r : in.vms) {
    const std::string name = r.value("container_id", std::string());
    auto inst = in.running.find(name);
    if (inst == in.running.end()) {
      log->warn("{} got nvidia_smi for VM {}, which does not seem to be a Tarn instance!", in.tag, name);
      continue;
    }
    if (!r.is_object()) continue;
    const std::vector<int> assigned = assigned_gpus(in, name, inst->second);
    const long long n = static_cast<long long>(assigned.size());
    // Works on a copy: a throw (non-numeric metric key, idx that is not an integer) drops this
    // VM's whole report and leaves acc as it was, while an out-of-range index only skips that one
    // entry.
    Merged local = acc;
    try {
      if (r.contains("inserts")) {
        for (const auto& e : r.at("inserts")) {
          if (!e.is_object() || !e.contains("idx")) continue;
          const long long k = e.at("idx").get<long long>();
          if (k < 0 || k >= n) {
            log->error("{} nvidia_smi for VM {} has GPU index {} but only has {} assigned GPUs", in.tag, name, k, n);
            continue;
          }
          json copy = e;
          // Guest index k is the k-th entry of the VM's visible devices; e.g. devices "2,5" turn
          // guest idx 1 into host index 5.
          copy["idx"] = assigned[static_cast<size_t>(k)];
          local.inserts.push_back(std::move(copy));
        }
      }
      for (int m = 0; m < 3; ++m) {
        if (!r.contains(kMetrics[m])) continue;
        for (const auto& [key, value] : r.at(kMetrics[m]).items()) {
          const long long k = std::stoi(key);
          if (k < 0 || k >= n) {
            log->error("{} nvidia_smi for VM {} has GPU index {} but only has {} assigned GPUs", in.tag, name, k, n);
            continue;
          }
          local.metric[m][std::to_string(assigned[static_cast<size_t>(k)])] = value;
        }
      }
    } catch (const std::exception& e) {
      log->error("{} report of VM {} dropped: {}", in.tag, name, e.what());
      continue;
    }
    acc = std::move(local);
  }
}

// The GPUs a VM's report may speak for: the UUIDs its running VM runner
// instance holds in NVIDIA_VISIBLE_DEVICES that the host's mapping numbers,
// each with that host index. No value when the VM is no running VM runner.
std::optional<std::map<std::string, int>> held_gpus(const VmMergeInput& in, const std::string& name,
                                                    const std::map<std::string, int>& host_mapping) {
  // Looks in running_vms, not running, so a running instance that is no VM runner gives no value.
  auto inst = in.running_vms.find(name);
  if (inst == in.running_vms.end()) return std::nullopt;
  std::map<std::string, int> held;
  // Pieces that the host mapping does not name hold nothing; the result may be empty.
  for (const auto& piece : split(inst->second, ",")) {
    auto known = host_mapping.find(piece);
    if (known != host_mapping.end()) held.insert(*known);
  }
  return held;
}

// Every report keyed by UUID. The host's own GPUs keep their index, new ones
// get the lowest free index; a VM's report speaks only for the GPUs its
// runner holds, under their host index, and never adds to the numbering.
// Returns the mapping after the merge.
std::map<std::string, int> merge_uuid(const VmMergeInput& in, Merged& acc) {
  auto log = get_deflog();
  // Sources in turn: the layer's copy, then the stored mapping, then the host report's own
  // uuid_idx_mapping after checked_uuid_idx_mapping; when all are empty the merge starts from
  // nothing.
  std::map<std::string, int> mapping = in.mapping_copy;
  if (mapping.empty()) {
    log->debug("{} no current uuid_idx_mapping...", in.tag);
    if (in.stored_mapping) {
      if (auto stored = in.stored_mapping()) mapping = *stored;
    }
  }
  if (mapping.empty()) {
    if (in.host.is_object() && in.host.contains("uuid_idx_mapping")) {
      log->debug("{} using host smi...", in.tag);
      if (auto m = checked_uuid_idx_mapping(in.host.at("uuid_idx_mapping"), "host GPU report")) mapping = *m;
    } else {
      log->error("{} could not find valid uuid_idx_mapping", in.tag);
    }
  }
  // Snapshot taken before any report: VMs are judged against the mapping as it stood, not as the
  // host's new GPUs extend it.
  const std::map<std::string, int> host_mapping = mapping;
  std::set<int> taken;
  for (const auto& [uuid, idx] : mapping) taken.insert(idx);

  std::vector<const json*> reports;
  for (const auto& r : in.vms) reports.push_back(&r);
  // The host is merged last, so its inserts follow the VMs' and its metric values replace a VM's
  // under the same host index.
  reports.push_back(&in.host);

  for (const json* rp : reports) {
    const json& r = *rp;
    // In this mode a report without uuid_idx_mapping adds nothing, the host's included.
    if (!r.is_object() || !r.contains("uuid_idx_mapping")) continue;
    const bool vm = r.contains("container_id");
    const std::string name = vm ? as_text(r.at("container_id")) : std::string("the host");
    const json& local_map = r.at("uuid_idx_mapping");
    std::optional<std::map<std::string, int>> held;
    if (vm) {
      held = held_gpus(in, name, host_mapping);
      if (!held) {
        log->error("{} report of VM {} dropped: it is no running VM instance", in.tag, name);
        continue;
      }
    }
    // Mapping, taken indexes and accumulator are copied so that a report failing part way commits
    // none of its new UUIDs or entries.
    auto new_mapping = mapping;
    auto new_taken = taken;
    Merged local = acc;
    // What a VM's report says beyond its own GPUs, for one line per pass.
    std::vector<std::string> foreign;
    std::set<std::string> used_keys;
    try {
      if (vm) local.vm_uuids[name] = json::array();
      for (const auto& [uuid, local_idx] : local_map.items()) {
        int global;
        if (vm) {
          auto own = held->find(uuid);
          if (own == held->end()) {
            foreign.push_back(uuid);
            continue;
          }
          global = own->second;
        } else if (auto known = new_mapping.find(uuid); known != new_mapping.end()) {
          global = known->second;
        } else {
          // Lowest free index: with {0, 1, 3} taken, a new UUID gets 2 and the next one 4.
          global = 0;
          while (new_taken.count(global)) ++global;
          new_mapping[uuid] = global;
          new_taken.insert(global);
        }
        if (vm) local.vm_uuids[name].push_back(uuid);
        // Metric keys are the dumped local index, so local index 2 reads key "2"; at() throws when
        // a present metric lacks that key, which drops the whole report.
        const std::string key = local_idx.dump();
        used_keys.insert(key);
        for (int m = 0; m < 3; ++m) {
          if (r.contains(kMetrics[m])) local.metric[m][std::to_string(global)] = r.at(kMetrics[m]).at(key);
        }
        if (r.contains("inserts")) {
          // Only the first insert with this idx is taken; an element without idx throws and drops
          // the report, where the CDI merge would just skip it.
          for (const auto& e : r.at("inserts")) {
            if (!e.is_object() || !e.contains("idx")) throw std::invalid_argument("an inserts element has no idx");
            if (e.at("idx") == local_idx) {
              json copy = e;
              copy["idx"] = global;
              local.inserts.push_back(std::move(copy));
              break;
            }
          }
        }
      }
    } catch (const std::exception& e) {
      log->error("{} report of {} dropped: {}", in.tag, vm ? "VM " + name : name, e.what());
      continue;
    }
    if (vm) {
      // Entries under indexes that none of its own GPUs has are left out too.
      size_t other_entries = 0;
      for (int m = 0; m < 3; ++m) {
        if (!r.contains(kMetrics[m])) continue;
        for (const auto& item : r.at(kMetrics[m]).items())
          if (!used_keys.count(item.key())) ++other_entries;
      }
      if (r.contains("inserts"))
        for (const auto& e : r.at("inserts"))
          if (e.is_object() && e.contains("idx") && !used_keys.count(e.at("idx").dump())) ++other_entries;
      std::string what;
      if (!foreign.empty())
        what = std::to_string(foreign.size()) + " GPU(s) that are not its instance's host GPUs (" +
               clip_list(foreign) + ")";
      if (other_entries > 0)
        what += (what.empty() ? "" : " and ") + std::to_string(other_entries) +
                " entries under indexes of no GPU of its own";
      if (!what.empty()) log->warn("{} report of VM {}: left out {}", in.tag, name, what);
    }
    // Commit: only now do this report's new UUIDs, indexes and entries become visible to later
    // reports.
    mapping = std::move(new_mapping);
    taken = std::move(new_taken);
    acc = std::move(local);
  }
  return mapping;
}

}  // namespace

int visible_device_count(const std::string& value) {
  // Only the empty text counts 0; any other is split on commas with empty pieces kept, so "0,,2"
  // counts 3.
  if (value.empty()) return 0;
  return static_cast<int>(split(value, ",").size());
}

std::string guest_report_fault(const json& r) {
  // Checks run in a fixed order and the first fault found is returned; metric keys may be any
  // text, only their values are checked.
  if (!r.is_object()) return "the report is not a JSON object";
  for (const char* m : kMetrics) {
    if (!r.contains(m)) continue;
    const json& v = r.at(m);
    if (!v.is_object()) return std::string(m) + " is not an object";
    for (const auto& item : v.items())
      if (!item.value().is_number()) return std::string(m) + " holds a value that is not a number";
  }
  if (r.contains("inserts")) {
    const json& a = r.at("inserts");
    if (!a.is_array()) return "inserts is not an array";
    for (const auto& e : a) {
      if (!e.is_object()) return "an inserts element is not an object";
      if (!e.contains("idx") || !e.at("idx").is_number_integer()) return "an inserts element has no integer idx";
      for (const auto& item : e.items()) {
        const json& v = item.value();
        if (!v.is_primitive()) return "an inserts element holds a nested value";
        if (v.is_string() && v.get_ref<const std::string&>().size() > kMaxGuestText)
          return "an inserts text is longer than " + std::to_string(kMaxGuestText) + " characters";
      }
    }
  }
  if (r.contains("uuid_idx_mapping")) {
    const json& m = r.at("uuid_idx_mapping");
    if (!m.is_object()) return "uuid_idx_mapping is not an object";
    for (const auto& item : m.items()) {
      if (!is_gpu_uuid(item.key())) return "uuid_idx_mapping names a malformed GPU UUID";
      const json& v = item.value();
      if (!v.is_number_integer() || v.get<long long>() < 0 || !is_gpu_index(v.get<long long>()))
        return "uuid_idx_mapping holds an index that is not 0.." + std::to_string(max_gpu_index);
    }
  }
  for (const char* k : {"driver_version", "cuda_version"}) {
    if (!r.contains(k)) continue;
    const json& v = r.at(k);
    if (!v.is_string() || v.get_ref<const std::string&>().size() > kMaxGuestText)
      return std::string(k) + " is not a text of at most " + std::to_string(kMaxGuestText) + " characters";
  }
  return std::string();
}

VmMergeOutput merge_vm_reports(const VmMergeInput& in) {
  auto log = get_deflog();
  VmMergeOutput out;
  Merged acc;
  std::optional<std::string> host_error;
  // Read before the merge; whether it reaches the report is decided by the vm_gpus test below.
  if (in.host.is_object() && in.host.contains("ERROR")) host_error = as_text(in.host.at("ERROR"));

  // CDI mode never yields a mapping to store; UUID mode yields one only when non-empty, and its
  // size is the expected total.
  if (in.cdi) {
    merge_host_cdi(in, acc, out.expected_total);
    merge_vms_cdi(in, acc);
  } else {
    auto mapping = merge_uuid(in, acc);
    out.expected_total = static_cast<int>(mapping.size());
    if (!mapping.empty()) out.mapping = std::move(mapping);
  }

  json report = json::object();
  // An accumulator still null is written as null, so a metric with no entries appears as null
  // rather than {}.
  for (int m = 0; m < 3; ++m) report[kMetrics[m]] = acc.metric[m];
  report["inserts"] = acc.inserts;
  report["vm_uuids"] = acc.vm_uuids;
  log->debug("{} Got expected_gpus_total={}", in.tag, out.expected_total);
  log->debug("{} Has error? {}", in.tag, host_error ? "true" : "false");
  try {
    log->debug("{} Got vm_gpus: {}", in.tag, in.vm_gpus);
    // The host's nvidia-smi error stays unless the GPUs inside running VMs
    // account for every expected GPU.
    if (host_error && (out.expected_total == 0 || out.expected_total > in.vm_gpus)) report["ERROR"] = *host_error;
  } catch (...) {
    log->warn("{} error while trying to detect nvidia-smi error.", in.tag);
  }

  std::vector<const json*> candidates{&in.host, &in.old_report};
  for (const auto& r : in.vms) candidates.push_back(&r);
  if (!in.cdi) candidates.push_back(&in.host);
  // For each version the first holder wins, looked up in candidates' order: host, previous report
  // file, then VMs in collection order.
  for (const char* key : {"driver_version", "cuda_version"}) {
    for (const json* c : candidates) {
      if (c->is_object() && c->contains(key)) {
        report[key] = c->at(key);
        break;
      }
    }
  }
  out.report = std::move(report);
  return out;
}

}  // namespace tarn
