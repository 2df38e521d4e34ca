// The instance-list report "ContainerList2": one object per instance that a
// fresh listing finds, with docker's state, the writable path, the disk quota
// and the published ports.
#include <chrono>
#include <stdexcept>

#include "foundation/log.h"
#include "foundation/store.h"
#include "foundation/store_keys.h"
#include "instances/OstridList.h"
#include "instances/docker_time.h"
#include "instances/ports.h"

namespace tarn {

namespace {

std::string text_at(const json& obj, const json::json_pointer& ptr) {
  if (!obj.contains(ptr)) return "";
  const json& v = obj.at(ptr);
  return v.is_string() ? v.get<std::string>() : "";
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  for (const auto& s : list)
    if (s == name) return true;
  return false;
}

}  // namespace

json OstridList::conList2() {
  static const json::json_pointer status_ptr("/State/Status");
  static const json::json_pointer started_ptr("/State/StartedAt");
  static const json::json_pointer size_ptr("/HostConfig/StorageOpt/size");
  static const json::json_pointer ports_ptr("/NetworkSettings/Ports");

  get_deflog()->debug("SendConList2");
  // A listing that failed must not read as a host without instances.
  json inspect = json::array();
  if (!list_(nullptr, &inspect)) throw std::runtime_error("docker listing failed; no instance list to report");
  json result = json::array();

  // The VM layer's last view of which guests are up under libvirt.
  std::optional<std::vector<std::string>> live_vms = read_from_store(store_keys::kLiveVms, deserialize_string_array);

  // The objects and the records are in the same order; each record carries
  // only the labels the daemon set (a VM runner, its port mapping).
  for (size_t i = 0; i < inspect.size(); ++i) {
    const json& obj = inspect[i];
    const Container& rec = conts.at(i);
    std::string writeable_path = get_container_writeable_path(obj, run_);
    std::string name = obj.at("Name").get<std::string>();
    std::string status = text_at(obj, status_ptr);
    std::string started = text_at(obj, started_ptr);
    const bool vm = is_vm(rec);

    uint64_t quota = 0;
    if (!vm) {
      try {
        quota = disk_quota_bytes(text_at(obj, size_ptr));
      } catch (...) {
        quota = 0;
      }
    }

    bool timed_out = false;
    if (vm && status == "running" && live_vms && !contains(*live_vms, rec.name_)) {
      get_deflog()->debug(
          "conList2: VM {} has running stub container but has not returned an nvidia-smi yet through qemu-ga; "
          "applying status override 'created'.",
          rec.name_);
      status = "created";
      if (auto t = parse_docker_time(rec.StartedAt_)) timed_out = vm_start_timed_out(*t, now_seconds());
    }

    json item = {{"writeable_path", writeable_path}, {"Name", name},        {"new_statuses", status},
                 {"started_at_str", started},        {"timed_out", timed_out}, {"disk_quota_bytes", quota}};
    try {
      vm_portlist_t pairs = port_mapping_from_labels(rec.labels_);
      if (pairs.empty()) {
        if (obj.contains(ports_ptr)) item["ports"] = obj.at(ports_ptr);
      } else {
        item["ports"] = get_port_map_json_str(pairs);
      }
    } catch (const std::exception& e) {
      item.erase("ports");
      get_deflog()->debug("conList2: no ports for {}: {}", rec.name_, e.what());
    }
    result.push_back(std::move(item));
  }
  get_deflog()->debug("SendConList2 sending {} containers.", conts.size());
  return result;
}

}  // namespace tarn
