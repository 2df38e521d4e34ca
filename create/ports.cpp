#include "create/ports.h"

#include <algorithm>
#include <exception>

#include "create/OstridCreate.h"
#include "create/create_steps.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "instances/OstridList.h"
#include "instances/volumes.h"

namespace tarn {

namespace {

int total(const portreqlist_t& r) {
  int n = 0;
  for (const auto& kv : r) n += kv.second;
  return n;
}

}  // namespace

std::pair<int, int> Resources::container_port_range() const {
  return tarn::container_port_range(port_first_, port_last_);
}

portreqlist_t operator+(portreqlist_t a, const portreqlist_t& b) {
  for (const auto& [port, count] : b) {
    auto it = a.find(port);
    a[port] = std::max(it == a.end() ? 0 : it->second, count);
  }
  return a;
}

sptr<Image> parse_image(const Container& c) {
  auto log = get_deflog();
  try {
    if (!is_image_reference(c.base_image_)) {
      log->error("Could not parse image: {}", c.base_image_);
      return {};
    }
    ExecOut out = run_docker_query({"docker", "image", "inspect", c.base_image_});
    std::vector<sptr<Image>> images;
    if (out.status == 0) from_json(json::parse(out.out), images);
    if (images.empty() || !images.front().ptr_) {
      log->error("Could not parse image: {}", c.base_image_);
      return {};
    }
    log->info("Parsed {} called {} nports: {}", images.front().id_, c.base_image_,
              images.front().ptr_->exposed_ports_.size());
    return images.front();
  } catch (const std::exception& e) {
    log->error("[709] parse_image exception : {}", e.what());
  } catch (...) {
    log->error(std::string("[710] parse_image exception(unknown): "));
  }
  return {};
}

std::pair<portreqlist_t, portreqlist_t> port_requests(const Container& c, const Image* image,
                                                      const portreqlist_t& tcp, const portreqlist_t& udp) {
  portreqlist_t T, U;
  if (c.image_runtype_.find("jupyter_direc") != std::string::npos) T = T + portreqlist_t{{8080, 1}};
  if (c.image_runtype_.find("ssh_direc") != std::string::npos) T = T + portreqlist_t{{22, 1}};
  T = T + tcp;
  U = U + udp;
  if (image) {
    T = T + portreqlist(image->exposed_ports_, "tcp");
    U = U + portreqlist(image->exposed_ports_, "udp");
  }
  return {T, U};
}

PortPools port_pools(const Container& c, const std::vector<Container>& current,
                     const std::vector<Container>& targets, std::pair<int, int> range) {
  PortPools pools;
  if (range.first < 1 || range.second > 65535 || range.first > range.second) {
    get_deflog()->warn("{} no usable host port range ({} to {}): no ports published", c.name_, range.first,
                       range.second);
    return pools;
  }
  std::set<int> shared = get_used_port_idxs(current, c.name_, get_gpu_idxs(c));
  std::set<int> live = get_used_port_idxs(copy_port_ranges(targets, current), c.name_,
                                          std::vector<std::string>{"running", "loading"});
  std::set<int> both = shared;
  both.insert(live.begin(), live.end());
  pools.preferred = range - both;
  pools.fallback = range - live;
  return pools;
}

std::pair<portmap_t, portmap_t> assign_ports(const portreqlist_t& tcp, const portreqlist_t& udp,
                                             const PortPools& pools, env_map_t& env, bool separate_udp,
                                             const port_draw_f& draw) {
  auto one = [&](const portreqlist_t& req, const std::set<int>& preferred, const std::set<int>& fallback,
                 const std::string& prefix) {
    portmap_t m = map_ports(preferred, req, env, prefix, draw);
    if (static_cast<int>(m.host_to_container.size()) < total(req)) m = map_ports(fallback, req, env, prefix, draw);
    return m;
  };
  portmap_t t = one(tcp, pools.preferred, pools.fallback, "TARN_TCP_PORT_");
  get_deflog()->info("get_port_args: tcp_ports size {} ", t.host_to_container.size());
  portmap_t u = separate_udp ? one(udp, pools.preferred - t, pools.fallback - t, "TARN_UDP_PORT_")
                             : one(udp, pools.preferred, pools.fallback, "TARN_UDP_PORT_");
  get_deflog()->info("get_port_args: udp_ports size {} ", u.host_to_container.size());
  return {t, u};
}

std::pair<std::vector<std::string>, std::vector<std::string>> vm_port_args(
    const std::pair<portmap_t, portmap_t>& maps) {
  vm_portmap_t mapping;
  std::vector<std::string> runner;
  for (const auto& [h, c] : maps.first.host_to_container) {
    mapping[{h, tcp}] = {c, tcp};
    runner.push_back("--tcp=" + std::to_string(h) + "-:" + std::to_string(c));
  }
  for (const auto& [h, c] : maps.second.host_to_container) {
    mapping[{h, udp}] = {c, udp};
    runner.push_back("--udp=" + std::to_string(h) + "-:" + std::to_string(c));
  }
  return {labels_from_port_mapping(mapping), runner};
}

std::vector<std::string> port_arglist(const std::pair<portmap_t, portmap_t>& maps) {
  auto args = to_arglist(maps.first, "/tcp");
  auto u = to_arglist(maps.second, "/udp");
  args.insert(args.end(), u.begin(), u.end());
  return args;
}

FileLock host_port_lock(const std::string& state_root, std::chrono::milliseconds wait) {
  const std::string path = state_root + "/host_ports.lock";
  FileLock lock(path, wait);
  if (!lock.held()) get_deflog()->warn("host port lock not taken: {}", lock.why_not_held(path));
  return lock;
}

namespace {

std::pair<portmap_t, portmap_t> port_maps(const Container& c, const Resources& r, env_map_t& env,
                                          const portreqlist_t& tcp, const portreqlist_t& udp, bool vm) {
  auto log = get_deflog();
  log->info("!{} docker get_port_args 0   runtype: {}  nportsreq: tcp: {} udp: {}", c.name_, c.image_runtype_,
            total(tcp), total(udp));
  sptr<Image> image = parse_image(c);
  log->info("!{} docker get_port_args 1   runtype: {} ", c.name_, c.image_runtype_);
  log->info("!{} docker get_port_args 2   runtype: {} nportsreq: tcp: {} udp: {}", c.name_, c.image_runtype_,
            total(tcp), total(udp));
  auto [T, U] = port_requests(c, image.ptr_.get(), tcp, udp);
  log->info("!{} docker get_port_args 3   runtype: {}  nports: {} {} {}", c.name_, c.image_runtype_, total(T),
            total(U), std::max(total(T), total(U)));
  // The caller's listing, taken under the port lock (create_steps.h).
  std::vector<Container> current = r.cur_conts_ ? *r.cur_conts_ : std::vector<Container>();
  std::vector<Container> targets = r.targ_conts_ ? *r.targ_conts_ : std::vector<Container>();
  PortPools pools = port_pools(c, current, targets, r.container_port_range());
  return assign_ports(T, U, pools, env, vm);
}

}  // namespace

std::pair<portmap_t, portmap_t> OstridCreate::get_port_args_(const Container& c, const Resources& r, env_map_t& env,
                                                             portreqlist_t tcp, portreqlist_t udp) const {
  return port_maps(c, r, env, tcp, udp, false);
}

std::vector<std::string> OstridCreate::get_port_args(const Container& c, const Resources& r, env_map_t& env,
                                                     portreqlist_t tcp, portreqlist_t udp) const {
  std::vector<std::string> args;
  try {
    args = port_arglist(get_port_args_(c, r, env, tcp, udp));
  } catch (...) {
    get_deflog()->error("{} get_port_args exception(unknown):  assign_ports", c.name_);
  }
  get_deflog()->info("!{} docker get_port_args 4   runtype: {} done. ", c.name_, c.image_runtype_);
  return args;
}

std::pair<std::vector<std::string>, std::vector<std::string>> OstridCreate::get_vm_port_args(
    const Container& c, const Resources& r, env_map_t& env, portreqlist_t tcp, portreqlist_t udp) const {
  auto maps = port_maps(c, r, env, tcp, udp, true);
  get_deflog()->info(std::string("get_vm_port_args: got port mappings, converting..."));
  return vm_port_args(maps);
}

}  // namespace tarn
