// The port model of instances: the published-port requests that an instance
// carries in its environment ("-p A:B[/proto]" keys), the host ports other
// instances hold, the assignment of free host ports, and the docker "-p" and
// VM-runner label forms of an assignment.
//
// Free functions without state of their own; they touch only their arguments,
// the log and (for the random assignment) the draw function passed in.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "instances/records.h"

namespace tarn {

enum port_type { tcp = 0, udp = 1 };

struct port {
  int port = 0;
  port_type type = tcp;
};
inline bool operator==(const struct port& a, const struct port& b) {
  return a.port == b.port && a.type == b.type;
}

// Requests of one protocol: container port -> number of host ports asked for.
struct portreqlist_t : std::map<int, int> {
  using std::map<int, int>::map;
};

// One assignment: host -> container, container -> host, and per host port the
// number of consecutive container ports the entry covers.
struct portmap_t {
  std::map<int, int> host_to_container;
  std::map<int, int> container_to_host;
  std::map<int, int> host_count;
};

// A VM runner's published ports: (host port, protocol) -> guest port.
using vm_portmap_t = std::map<std::pair<int, port_type>, port>;
// The same read back from labels, in label order.
using vm_portlist_t = std::vector<std::pair<int, port>>;

using env_map_t = std::map<std::string, std::string>;
using label_map_t = std::map<std::string, std::string>;

// Draws an index in [0, n) for n > 0. The default asks the kernel for every
// draw, so forked siblings never repeat one another's choices; tests pin it.
using port_draw_f = std::function<std::size_t(std::size_t n)>;
std::size_t os_port_draw(std::size_t n);

// Takes the requests of protocol `proto` ("" = written without a protocol)
// out of `env`. Entries of another protocol or shape stay.
portreqlist_t extract_ports_from_env(env_map_t& env, const std::string& proto);

// Removes every port request entry, whatever its shape.
void erase_ports(env_map_t& env);

// The (port, protocol) pairs of protocol `proto`, each with count 1.
portreqlist_t portreqlist(const std::vector<std::pair<int, std::string>>& ports,
                          const std::string& proto);

// The part of a host port range [first, last] that instances get: the two
// highest ports stay with the host (the highest serves the copy-access sshd);
// a range of fewer than three ports shrinks to its first port.
std::pair<int, int> container_port_range(int first, int last);

// Every port of the closed range [first, last] that is not in `used`.
std::set<int> operator-(std::pair<int, int> range, const std::set<int>& used);

// `free` without the host ports that `taken` already assigned; used so one
// VM runner never publishes one host port for both tcp and udp.
std::set<int> operator-(std::set<int> free, const portmap_t& taken);

// Host ports held by the instances of `list` other than `name` whose status is
// one of `statuses` (every status when the list is empty).
std::set<int> get_used_port_idxs(const std::vector<Container>& list, const std::string& name,
                                 const std::vector<std::string>& statuses);

// Host ports held by the instances of `list` other than `name` that share a GPU
// index with `gpus`.
std::set<int> get_used_port_idxs(const std::vector<Container>& list, const std::string& name,
                                 const std::set<int>& gpus);

// Copies of the instances of `a` that have a namesake in `b`, carrying the
// namesake's host port range and host ports.
std::vector<Container> copy_port_ranges(const std::vector<Container>& a,
                                        const std::vector<Container>& b);

// Random assignment from `free`; writes PREFIX<container port>=<host port>
// into `env` for every mapped request. Fewer free ports than requests is no
// error: the caller compares the sizes.
portmap_t map_ports(std::set<int> free, const portreqlist_t& req, env_map_t& env,
                    const std::string& prefix, const port_draw_f& draw = os_port_draw);

// Sequential assignment from `range.first` on.
portmap_t map_ports(std::pair<int, int> range, const portreqlist_t& req, env_map_t& env,
                    const std::string& prefix);

// Docker "-p" arguments of an assignment, `suffix` being "/tcp" or "/udp".
std::vector<std::string> to_arglist(const portmap_t& m, const std::string& suffix);

// "--label ostrid.vm.port.<host>=<guest>/<proto>" arguments. Docker keeps one
// value per label key, so a host port present for both protocols throws
// std::invalid_argument instead of silently losing a mapping.
std::vector<std::string> labels_from_port_mapping(vm_portmap_t m);

// Reads the port labels back; labels that do not parse are skipped. Callers
// pass only labels the daemon itself set.
vm_portlist_t port_mapping_from_labels(label_map_t labels);

// Host ports named by the port labels, in label order, duplicates kept.
std::vector<int> get_external_ports(label_map_t labels);

// The ports in the shape of docker inspect's "Ports" object.
nlohmann::json get_port_map_json_str(vm_portlist_t pairs);

// First host port -> last host port of every instance of `b` whose namesake
// in `a` is running.
std::map<int, int> get_used_ports(const std::vector<Container>& a, const std::vector<Container>& b);

std::pair<unsigned, unsigned> get_min_max(const portmap_t& m);
std::pair<unsigned, unsigned> get_min_max(std::pair<unsigned, unsigned> a,
                                          std::pair<unsigned, unsigned> b);

}  // namespace tarn
