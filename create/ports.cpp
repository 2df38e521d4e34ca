/*
 * Works out host-port publishing for a container being created, as docker -p arguments or as a VM
 * runner's forwarding flags and labels. port_maps drives the flow. It reads the image's exposed
 * ports (parse_image), merges them with the runtype's and the caller's requests (port_requests),
 * and picks a preferred pool and a fallback pool of free host ports from the current and target
 * listings (port_pools). assign_ports then draws from those pools and writes
 * TARN_TCP_PORT_/TARN_UDP_PORT_ entries into the shared env map. The listings are meant to be read
 * under host_port_lock so that two creations do not draw the same port.
 */
#include "create/ports.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>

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
  // Sums the requested counts over all container ports, not the number of entries.
  for (const auto& kv : r) n += kv.second;
  return n;
}

int mapped(const portmap_t& m) { return static_cast<int>(m.host_to_container.size()); }

std::set<int> hosts_of(const portmap_t& m) {
  std::set<int> out;
  for (const auto& kv : m.host_to_container) out.insert(kv.first);
  return out;
}

std::set<int> without(std::set<int> pool, const std::set<int>& taken) {
  for (int p : taken) pool.erase(p);
  return pool;
}

// std::map insert keeps existing keys, so entries already in `into` win over duplicates in `more`.
void merge_into(portmap_t& into, const portmap_t& more) {
  into.host_to_container.insert(more.host_to_container.begin(), more.host_to_container.end());
  into.container_to_host.insert(more.container_to_host.begin(), more.container_to_host.end());
  into.host_count.insert(more.host_count.begin(), more.host_count.end());
}

// The requests of `list` that a draw serving `served` of them left out: it
// serves them in ascending container port, so the last ones.
void note_unserved(const portreqlist_t& list, int served, const char* proto, std::vector<std::string>& out) {
  // Counts entries, not ports. Example: list {22:1, 80:1, 443:1} with served 2 reports "443/tcp".
  int i = 0;
  for (const auto& kv : list)
    if (i++ >= served) out.push_back(std::to_string(kv.first) + "/" + proto);
}

}  // namespace

int max_image_ports(const std::map<std::string, std::string>& conf) {
  auto it = conf.find("max_image_ports");
  if (it == conf.end()) return kDefaultMaxImagePorts;
  const std::string& text = it->second;
  char* end = nullptr;
  errno = 0;
  // errno is cleared first so that ERANGE can only come from this strtol call.
  const long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be the number: "12abc" or "" would mean something else.
  if (text.empty() || *end != '\0' || errno == ERANGE || v < 0 || v > 65535) {
    get_deflog()->error("max_image_ports {} is not a number from 0 to 65535; using {}", text,
                        kDefaultMaxImagePorts);
    return kDefaultMaxImagePorts;
  }
  return static_cast<int>(v);
}

std::pair<int, int> Resources::container_port_range() const {
  return tarn::container_port_range(port_first_, port_last_);
}

// Counts of the same port take the larger value, not the sum. For example, {80:1} + {80:2, 22:1}
// gives {22:1, 80:2}.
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
    // The reference is checked before it is passed to docker as an argument.
    if (!is_image_reference(c.base_image_)) {
      log->error("Could not parse image: {}", c.base_image_);
      return {};
    }
    ExecOut out = run_docker_query({"docker", "image", "inspect", c.base_image_});
    std::vector<sptr<Image>> images;
    // A non-zero exit leaves `images` empty, which is logged below as a parse failure.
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

PortRequests port_requests(const Container& c, const Image* image, const portreqlist_t& tcp,
                           const portreqlist_t& udp, int image_cap) {
  PortRequests req;
  // The runtype's fixed ports are merged in first with operator+, so a caller request for the same
  // port only raises its count.
  if (c.image_runtype_.find("jupyter_direc") != std::string::npos) req.tcp = req.tcp + portreqlist_t{{8080, 1}};
  if (c.image_runtype_.find("ssh_direc") != std::string::npos) req.tcp = req.tcp + portreqlist_t{{22, 1}};
  req.tcp = req.tcp + tcp;
  req.udp = req.udp + udp;
  if (!image) return req;
  // The image's own ports, lowest first, tcp before udp of one number.
  std::set<std::pair<int, port_type>> extra;
  for (const auto& [p, proto] : image->exposed_ports_) {
    // A port the requests already name for that protocol is not added again from the image.
    if (proto == "tcp" && !req.tcp.count(p)) extra.insert({p, port_type::tcp});
    if (proto == "udp" && !req.udp.count(p)) extra.insert({p, port_type::udp});
  }
  int kept = 0;
  for (const auto& [p, type] : extra) {
    // Example: cap 2, with the image exposing 80/tcp, 443/tcp and 53/udp and none of them
    // requested. The set orders them 53/udp, 80/tcp, 443/tcp, so 53/udp and 80/tcp are kept. A cap
    // of 0 keeps none.
    if (kept++ >= image_cap) break;
    (type == port_type::tcp ? req.image_tcp : req.image_udp)[p] = 1;
  }
  if (static_cast<int>(extra.size()) > image_cap)
    get_deflog()->warn("{} image {} exposes {} ports beyond the request's; only the lowest {} are published "
                       "(max_image_ports)",
                       c.name_, c.base_image_, extra.size(), image_cap);
  return req;
}

PortPools port_pools(const Container& c, const std::vector<Container>& current,
                     const std::vector<Container>& targets, std::pair<int, int> range) {
  PortPools pools;
  // A reversed or out-of-bounds range leaves both pools empty, so every request later fails to get
  // a host port.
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
  // The preferred pool also avoids the `shared` ports; the fallback avoids only the ports of
  // running or loading containers.
  pools.preferred = range - both;
  pools.fallback = range - live;
  return pools;
}

std::pair<portmap_t, portmap_t> assign_ports(const PortRequests& req, const PortPools& pools, env_map_t& env,
                                             bool separate_udp, const port_draw_f& draw) {
  // One list from the pools less the host ports `taken` already.
  auto one = [&](const portreqlist_t& list, const std::set<int>& taken, const std::string& prefix) {
    portmap_t m = map_ports(without(pools.preferred, taken), list, env, prefix, draw);
    // Falls back to the wider pool only when the preferred pool cannot serve every port of the
    // list, and then redraws the whole list.
    if (mapped(m) < total(list)) m = map_ports(without(pools.fallback, taken), list, env, prefix, draw);
    return m;
  };
  auto also = [separate_udp](std::set<int> own, const portmap_t& other) {
    // With separate_udp (the VM path), one protocol's host ports are barred from the other;
    // otherwise one host number may serve both tcp and udp.
    if (separate_udp) own.merge(hosts_of(other));
    return own;
  };
  portmap_t t = one(req.tcp, {}, "TARN_TCP_PORT_");
  portmap_t u = one(req.udp, also({}, t), "TARN_UDP_PORT_");
  std::vector<std::string> unserved;
  note_unserved(req.tcp, mapped(t), "tcp", unserved);
  note_unserved(req.udp, mapped(u), "udp", unserved);
  // Explicitly requested ports must all be served, or creation fails. The image's ports below are
  // best effort.
  if (!unserved.empty()) {
    std::string list;
    for (const auto& p : unserved) list += (list.empty() ? "" : ", ") + p;
    throw std::runtime_error("Error: no free host port for " + list);
  }
  // Image tcp ports avoid the host ports the requested tcp draw already holds, and the udp ones
  // too when separate_udp is set.
  merge_into(t, one(req.image_tcp, also(hosts_of(t), u), "TARN_TCP_PORT_"));
  merge_into(u, one(req.image_udp, also(hosts_of(u), t), "TARN_UDP_PORT_"));
  // Requests were fully served by this point, so the whole shortfall is image ports. Example: 3
  // requested plus 2 image tcp ports with 4 mapped leaves 1.
  const int image_left = total(req.tcp) + total(req.image_tcp) - mapped(t) + total(req.udp) +
                         total(req.image_udp) - mapped(u);
  if (image_left > 0) get_deflog()->warn("{} of the image's ports got no free host port", image_left);
  get_deflog()->info("get_port_args: tcp_ports size {} ", mapped(t));
  get_deflog()->info("get_port_args: udp_ports size {} ", mapped(u));
  return {t, u};
}

std::pair<std::vector<std::string>, std::vector<std::string>> vm_port_args(
    const std::pair<portmap_t, portmap_t>& maps) {
  vm_portmap_t mapping;
  std::vector<std::string> runner;
  for (const auto& [h, c] : maps.first.host_to_container) {
    mapping[{h, tcp}] = {c, tcp};
    // For example, host 8022 to container 22 gives "--tcp=8022-:22".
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
  // The lock is returned whether or not it was taken; the caller must check held().
  if (!lock.held()) get_deflog()->warn("host port lock not taken: {}", lock.why_not_held(path));
  return lock;
}

namespace {

std::pair<portmap_t, portmap_t> port_maps(const Container& c, const Resources& r, env_map_t& env,
                                          const portreqlist_t& tcp, const portreqlist_t& udp, bool vm,
                                          int image_cap) {
  auto log = get_deflog();
  log->info("!{} docker get_port_args 0   runtype: {}  nportsreq: tcp: {} udp: {}", c.name_, c.image_runtype_,
            total(tcp), total(udp));
  sptr<Image> image = parse_image(c);
  log->info("!{} docker get_port_args 1   runtype: {} ", c.name_, c.image_runtype_);
  log->info("!{} docker get_port_args 2   runtype: {} nportsreq: tcp: {} udp: {}", c.name_, c.image_runtype_,
            total(tcp), total(udp));
  PortRequests req = port_requests(c, image.ptr_.get(), tcp, udp, image_cap);
  const int T = total(req.tcp) + total(req.image_tcp), U = total(req.udp) + total(req.image_udp);
  log->info("!{} docker get_port_args 3   runtype: {}  nports: {} {} {}", c.name_, c.image_runtype_, T, U,
            std::max(T, U));
  // The caller's listing, taken under the port lock (create_steps.h).
  std::vector<Container> current = r.cur_conts_ ? *r.cur_conts_ : std::vector<Container>();
  std::vector<Container> targets = r.targ_conts_ ? *r.targ_conts_ : std::vector<Container>();
  PortPools pools = port_pools(c, current, targets, r.container_port_range());
  // Uses assign_ports' default draw; `vm` turns on separate_udp.
  return assign_ports(req, pools, env, vm);
}

}  // namespace

std::pair<portmap_t, portmap_t> OstridCreate::get_port_args_(const Container& c, const Resources& r, env_map_t& env,
                                                             portreqlist_t tcp, portreqlist_t udp) const {
  // Exceptions, including "no free host port", propagate to the caller.
  return port_maps(c, r, env, tcp, udp, false, max_image_ports(conf_));
}

std::vector<std::string> OstridCreate::get_port_args(const Container& c, const Resources& r, env_map_t& env,
                                                     portreqlist_t tcp, portreqlist_t udp) const {
  std::vector<std::string> args;
  try {
    // Any exception, including "no free host port", is logged and yields an empty argument list,
    // so the container is created without published ports.
    args = port_arglist(get_port_args_(c, r, env, tcp, udp));
  } catch (...) {
    get_deflog()->error("{} get_port_args exception(unknown):  assign_ports", c.name_);
  }
  get_deflog()->info("!{} docker get_port_args 4   runtype: {} done. ", c.name_, c.image_runtype_);
  return args;
}

std::pair<std::vector<std::string>, std::vector<std::string>> OstridCreate::get_vm_port_args(
    const Container& c, const Resources& r, env_map_t& env, portreqlist_t tcp, portreqlist_t udp) const {
  // Unlike get_port_args, the VM path lets exceptions propagate to its caller.
  auto maps = port_maps(c, r, env, tcp, udp, true, max_image_ports(conf_));
  get_deflog()->info(std::string("get_vm_port_args: got port mappings, converting..."));
  return vm_port_args(maps);
}

}  // namespace tarn
