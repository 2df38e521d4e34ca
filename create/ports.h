// The pieces of the port assignment of a creation (the OstridCreate members
// get_port_args_, get_port_args and get_vm_port_args put them together):
// the requests, the pools of free host ports, the draw, the VM runner form,
// and the host-wide lock that lets creations running side by side see each
// other's ports. Everything but the lock and parse_image is pure.
//
// The ports a request itself needs (its run type's, the ones its arguments
// ask for) are drawn first and must all be served; the image's exposed ports
// beyond them are capped per instance (max_image_ports) and served from what
// is left, so one image cannot drain the host's range.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/private_files.h"
#include "instances/ports.h"
#include "instances/records.h"

namespace tarn {

// a, each port of b with the larger of its two counts.
portreqlist_t operator+(portreqlist_t a, const portreqlist_t& b);

// The image c's reference names, from "docker image inspect" (argument
// vector; only for a reference that is_image_reference accepts). The empty
// handle when it is not found or cannot be read; never throws.
sptr<Image> parse_image(const Container& c);

// Image ports published per instance when the configuration does not say
// (`max_image_ports`): more than the few services an image usually declares
// (ssh, a notebook, a board, a web server), and a small share of a host
// range of some hundred ports.
inline constexpr int kDefaultMaxImagePorts = 32;

// The configuration's `max_image_ports` when it is a whole number of at
// least 0, else the default (logged).
int max_image_ports(const std::map<std::string, std::string>& conf);

// The port requests of one creation.
struct PortRequests {
  // Needed: the run type's (22 for "ssh_direc", 8080 for "jupyter_direc")
  // and the caller's.
  portreqlist_t tcp, udp;
  // The image's exposed tcp and udp ports that are not needed anyway, the
  // lowest `image_cap` of them together.
  portreqlist_t image_tcp, image_udp;
};
PortRequests port_requests(const Container& c, const Image* image, const portreqlist_t& tcp,
                           const portreqlist_t& udp, int image_cap = kDefaultMaxImagePorts);

struct PortPools {
  std::set<int> preferred;  // free, and not held by instances sharing a GPU
  std::set<int> fallback;   // free
};

// The pools inside `range` (the container part of the host range), avoiding
// the host ports of `current` instances other than c that share a GPU with c
// (preferred only) and of those whose target in `targets` is "running" or
// "loading". A range outside 1..65535 or reversed gives empty pools (logged).
PortPools port_pools(const Container& c, const std::vector<Container>& current,
                     const std::vector<Container>& targets, std::pair<int, int> range);

// The draw: the needed tcp and udp requests, then the image's from the ports
// they left; each list from the preferred pool, and from the fallback pool
// when the preferred one cannot serve it all. With `separate_udp` udp and tcp
// never share a host port. A needed request left without a host port throws
// std::runtime_error naming it; image ports left without one are logged.
std::pair<portmap_t, portmap_t> assign_ports(const PortRequests& req, const PortPools& pools, env_map_t& env,
                                             bool separate_udp, const port_draw_f& draw = os_port_draw);

// (label arguments, runner arguments) of a VM runner's assignment.
std::pair<std::vector<std::string>, std::vector<std::string>> vm_port_args(
    const std::pair<portmap_t, portmap_t>& maps);

// Docker "-p" arguments of an assignment: the tcp ones, then the udp ones.
std::vector<std::string> port_arglist(const std::pair<portmap_t, portmap_t>& maps);

// The host-wide port lock (an flock on state_root/host_ports.lock), taken
// within `wait` or not at all (held() tells). A creation holds it from its
// port draw until its docker create has ended; its claim of a directory
// under the mount root (bound_by_instances) is made under it too.
FileLock host_port_lock(const std::string& state_root,
                        std::chrono::milliseconds wait = std::chrono::seconds(120));

}  // namespace tarn
