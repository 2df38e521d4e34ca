/*
 * Handles the ports of an instance. Published-port requests are taken out of its environment, and
 * the host ports other instances hold are gathered into a used set. Subtracting that set from a
 * range gives the free host ports, and map_ports assigns from them, either by random draw or in
 * order. The resulting portmap_t becomes docker "-p" arguments through to_arglist, while VM
 * runners keep their mapping as labels that port_mapping_from_labels reads back. No state is
 * shared between calls, and the random assignment draws through the function passed in,
 * os_port_draw by default.
 */
#include "instances/ports.h"

#include <algorithm>

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "foundation/strutil.h"
#include "foundation/log.h"
#include "instances/volumes.h"

namespace tarn {

using namespace std::string_view_literals;

namespace {

const char* const kPortLabelPrefix = "ostrid.vm.port.";

// Any key containing the three characters "-p " counts, wherever they occur in it.
bool is_port_request(const std::string& key) { return key.find("-p ") != std::string::npos; }

// Decimal reading as strtol does it (blanks, sign, stop at the first
// non-digit, no digits give 0), kept inside int.
int strtol_int(const std::string& s) {
  long v = std::strtol(s.c_str(), nullptr, 10);
  // On a 64-bit long, "3000000000" reads as 3000000000 and is clamped to INT_MAX; strtol's own
  // overflow result, LONG_MAX, clamps the same way.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

const char* type_text(port_type t) { return t == tcp ? "tcp" : "udp"; }

// An empty status filter admits every instance; otherwise the status must equal one of the listed
// texts exactly.
bool instance_counts(const Container& c, const std::vector<std::string>& statuses) {
  if (statuses.empty()) return true;
  for (const auto& s : statuses)
    if (c.status_ == s) return true;
  return false;
}

// Ports named by the instance's port labels and ports in its host_ports_ go into one set, so a
// port found in both counts once.
void add_held_ports(const Container& c, std::set<int>& out) {
  for (int p : get_external_ports(c.labels_)) out.insert(p);
  out.insert(c.host_ports_.begin(), c.host_ports_.end());
}

}  // namespace

// Example: 20000 and 20009 give [20000, 20007]; 20000 and 20001 give last - 2 = 19999, which max
// lifts to [20000, 20000].
std::pair<int, int> container_port_range(int first, int last) { return {first, std::max(last - 2, first)}; }

std::size_t os_port_draw(std::size_t n) {
  if (n == 0) throw std::invalid_argument("os_port_draw: empty pool");
  // Rejection sampling keeps the draw uniform over [0, n).
  const unsigned long long limit = ULLONG_MAX - (ULLONG_MAX % n);
  for (;;) {
    unsigned long long r = 0;
    unsigned char* p = reinterpret_cast<unsigned char*>(&r);
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked, so the loop keeps filling r until every byte is
    // set; EINTR retries and any other error throws.
    while (got < sizeof r) {
      ssize_t k = ::getrandom(p + got, sizeof r - got, 0);
      if (k < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      got += static_cast<std::size_t>(k);
    }
    // limit is the largest multiple of n not above ULLONG_MAX, and draws at or above it are
    // repeated; for n = 1 only ULLONG_MAX itself is redrawn.
    if (r < limit) return static_cast<std::size_t>(r % n);
  }
}

// Accepted keys are collected in noted and erased only after the walk, because erasing from env
// inside the range-for would invalidate its iterator. Example: "-p 8080:80/tcp" splits after its
// first three characters into "8080" and "80/tcp", and with proto "tcp" gives container port 80
// with count 1; "-p 8080:80" has no protocol part and matches proto "". If anything throws, the
// requests found so far are returned and env is left unchanged.
portreqlist_t extract_ports_from_env(env_map_t& env, const std::string& proto) {
  get_deflog()->info("! extract_ports_from_env   type: {}", proto);
  portreqlist_t result;
  std::vector<std::string> noted;
  try {
    for (const auto& [key, value] : env) {
      if (!is_port_request(key)) continue;
      auto pieces = split(key.substr(3), ":");
      get_deflog()->info("! port request: {}  {} ", escape_controls(key), pieces.size());
      // The host part, pieces[0], is never used.
      if (pieces.size() != 2) continue;
      auto cp = split(pieces[1], "/");
      std::string p = cp.size() == 2 ? cp[1] : std::string();
      if (p != proto) continue;
      // A container part that is not a number reads as 0; emplace keeps the first entry when two
      // keys name the same container port.
      result.emplace(strtol_int(cp[0]), 1);
      noted.push_back(key);
    }
  } catch (const std::exception& e) {
    get_deflog()->error("[168] extract_ports_from_env exception : {}", e.what());
    return result;
  } catch (...) {
    get_deflog()->error("[169] extract_ports_from_env exception(unknown): "sv);
    return result;
  }
  for (const auto& k : noted) env.erase(k);
  get_deflog()->info("! extract_ports_from_env   erased ports env"sv);
  return result;
}

// Unlike extract_ports_from_env, this drops request keys of every protocol and shape, malformed
// ones included.
void erase_ports(env_map_t& env) {
  std::erase_if(env, [](const auto& kv) { return is_port_request(kv.first); });
}

portreqlist_t portreqlist(const std::vector<std::pair<int, std::string>>& ports,
                          const std::string& proto) {
  portreqlist_t result;
  for (const auto& [p, t] : ports)
    if (t == proto) result[p] = 1;
  return result;
}

std::set<int> operator-(std::pair<int, int> range, const std::set<int>& used) {
  std::set<int> result;
  // p is long long so that a range ending at INT_MAX ends the loop instead of overflowing. Ports
  // arrive in ascending order, so the end hint makes each insert constant time. Example: [100,
  // 104] minus {101, 103} gives {100, 102, 104}; a range whose first exceeds its last gives an
  // empty set.
  for (long long p = range.first; p <= range.second; ++p)
    if (!used.count(static_cast<int>(p))) result.insert(result.end(), static_cast<int>(p));
  return result;
}

std::set<int> operator-(std::set<int> free, const portmap_t& taken) {
  // Only the host side of taken is removed; its container ports play no part.
  for (const auto& [h, c] : taken.host_to_container) free.erase(h);
  return free;
}

std::set<int> get_used_port_idxs(const std::vector<Container>& list, const std::string& name,
                                 const std::vector<std::string>& statuses) {
  std::set<int> result;
  for (const auto& c : list) {
    if (c.name_ == name || !instance_counts(c, statuses)) continue;
    get_deflog()->info(" get_used_port_idxs(status)  {} {}  {} ", c.name_, c.status_,
                       to_string(c.host_ports_));
    add_held_ports(c, result);
  }
  get_deflog()->info(" get_used_port_idxs(status)  n: {}", result.size());
  return result;
}

std::set<int> get_used_port_idxs(const std::vector<Container>& list, const std::string& name,
                                 const std::set<int>& gpus) {
  std::set<int> result;
  for (const auto& c : list) {
    if (c.name_ == name) continue;
    bool shares = false;
    // A single GPU index in common is enough for all of that instance's held ports to count.
    for (int g : get_gpu_idxs(c))
      if (gpus.count(g)) {
        shares = true;
        break;
      }
    if (!shares) continue;
    get_deflog()->info(" get_used_port_idxs(gpus)  {} {}  {} ", c.name_, c.status_,
                       to_string(c.host_ports_));
    add_held_ports(c, result);
  }
  get_deflog()->info(" get_used_port_idxs(gpus)  n: {}", result.size());
  return result;
}

std::vector<Container> copy_port_ranges(const std::vector<Container>& a,
                                        const std::vector<Container>& b) {
  get_deflog()->info(" copy_port_ranges()  {} {}  ", a.size(), b.size());
  std::map<std::string, const Container*> by_name;
  // When b holds duplicate names, the last one wins in by_name; instances of a without a namesake
  // are dropped, and the result keeps a's order.
  for (const auto& c : b) by_name[c.name_] = &c;
  std::vector<Container> result;
  for (const auto& c : a) {
    auto it = by_name.find(c.name_);
    if (it == by_name.end()) continue;
    Container copy = c;
    copy.port_first_ = it->second->port_first_;
    copy.port_last_ = it->second->port_last_;
    copy.host_ports_ = it->second->host_ports_;
    result.push_back(std::move(copy));
  }
  get_deflog()->info(" copy_port_ranges()  {} {}  done ", a.size(), b.size());
  return result;
}

portmap_t map_ports(std::set<int> free, const portreqlist_t& req, env_map_t& env,
                    const std::string& prefix, const port_draw_f& draw) {
  portmap_t m;
  // The pool is a vector so that each drawn slot can be filled with the last element and popped,
  // which makes removal O(1) and never hands out a host port twice. requested sums every count,
  // including those left unserved, and is only logged. If the draw throws, the assignment made so
  // far is returned.
  std::vector<int> pool(free.begin(), free.end());
  const std::size_t avail = pool.size();
  long long requested = 0;
  try {
    for (const auto& [port, n] : req) {
      requested += n;
      if (pool.empty()) continue;  // the rest only count towards "requested"
      int c = port;
      for (int i = 0; i < n; ++i) {
        // An exhausted pool ends the request: host port 0 would let docker
        // publish a port outside the machine's range.
        if (pool.empty()) break;
        // Reducing modulo the pool size again keeps a draw function that returns an out-of-range
        // index on a valid slot.
        std::size_t idx = draw(pool.size()) % pool.size();
        int h = pool[idx];
        pool[idx] = pool.back();
        pool.pop_back();
        env[prefix + std::to_string(port)] = std::to_string(h);
        // A container port above 65535 is replaced by the drawn host port, so the entry maps that
        // host port to itself.
        if (c > 65535) c = h;
        m.host_to_container[h] = c;
        m.container_to_host[c] = h;
        m.host_count[h] = 1;
      }
    }
  } catch (const std::exception& e) {
    get_deflog()->error("[168] map_ports exception : {}", e.what());
    return m;
  } catch (...) {
    get_deflog()->error("[169] map_ports exception(unknown): "sv);
    return m;
  }
  get_deflog()->info("! map_ports {}   avail: {}  requested: {}  result: {} ", prefix, avail,
                     requested, m.host_to_container.size());
  return m;
}

portmap_t map_ports(std::pair<int, int> range, const portreqlist_t& req, env_map_t& env,
                    const std::string& prefix) {
  portmap_t m;
  // A range starting at 0 or below assigns nothing.
  if (range.first <= 0) return m;
  // h is long long so that adding up the counts cannot overflow int before the range check stops
  // the loop.
  long long h = range.first;
  try {
    // Each request takes one entry at h with host_count n, and the next request starts at h + n.
    // Example: range [30000, 30010] with requests {80:1, 9000:3} gives 30000->80 and 30001->9000
    // with count 3, plus PREFIX80=30000 and PREFIX9000=30001 in env.
    for (const auto& [port, n] : req) {
      if (h > range.second) break;
      int hi = static_cast<int>(h);
      int c = port;
      env[prefix + std::to_string(port)] = std::to_string(hi);
      if (c > 65535) c = hi;
      m.host_to_container[hi] = c;
      m.container_to_host[c] = hi;
      m.host_count[hi] = n;
      h += n;
    }
  } catch (const std::exception& e) {
    get_deflog()->error("[168] map_ports exception : {}", e.what());
  } catch (...) {
    get_deflog()->error("[169] map_ports exception(unknown): "sv);
  }
  return m;
}

std::vector<std::string> to_arglist(const portmap_t& m, const std::string& suffix) {
  std::vector<std::string> args;
  // An entry with count k >= 2 becomes a container range. Example: 30001->9000 with count 3 and
  // suffix "/tcp" gives "30001:9000-9002/tcp". A host port missing from host_count counts as 1.
  for (const auto& [h, c] : m.host_to_container) {
    auto it = m.host_count.find(h);
    int k = it == m.host_count.end() ? 1 : it->second;
    std::string a = std::to_string(h) + ":" + std::to_string(c);
    if (k >= 2) a += "-" + std::to_string(static_cast<long long>(c) + k - 1);
    args.push_back("-p");
    args.push_back(a + suffix);
  }
  return args;
}

std::vector<std::string> labels_from_port_mapping(vm_portmap_t m) {
  std::vector<std::string> args;
  std::set<int> hosts;
  // The map is ordered by (host, protocol), so both protocols of one host port sit together; the
  // second sighting throws before any argument for that host is added.
  for (const auto& [key, guest] : m) {
    if (!hosts.insert(key.first).second)
      throw std::invalid_argument("host port " + std::to_string(key.first) +
                                  " is mapped for both tcp and udp");
    args.push_back("--label");
    args.push_back(kPortLabelPrefix + std::to_string(key.first) + "=" +
                   std::to_string(guest.port) + "/" + type_text(guest.type));
  }
  return args;
}

vm_portlist_t port_mapping_from_labels(label_map_t labels) {
  vm_portlist_t result;
  for (const auto& [key, value] : labels) {
    auto k = split(key, ".");
    auto v = split(value, "/");
    // stoi reads leading digits, so "8080x" gives 8080, and a part that does not start with a
    // number skips the label. Any protocol text other than "tcp" reads as udp.
    if (k.size() < 4 || k[0] != "ostrid" || k[1] != "vm" || k[2] != "port" || v.size() < 2)
      continue;
    int host = 0, guest = 0;
    try {
      host = std::stoi(k[3]);
      guest = std::stoi(v[0]);
    } catch (const std::exception&) {
      continue;
    }
    result.emplace_back(host, port{guest, v[1] == "tcp" ? tcp : udp});
  }
  return result;
}

std::vector<int> get_external_ports(label_map_t labels) {
  std::vector<int> result;
  for (const auto& [h, p] : port_mapping_from_labels(std::move(labels))) result.push_back(h);
  return result;
}

nlohmann::json get_port_map_json_str(vm_portlist_t pairs) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [h, p] : pairs) {
    const std::string hp = std::to_string(h);
    // Each pair is bound twice to the same host port, once on the IPv4 any-address and once on the
    // IPv6 one; two pairs with the same guest port and protocol share a key, and the later
    // replaces the earlier.
    j[std::to_string(p.port) + "/" + type_text(p.type)] = nlohmann::json::array({
        {{"HostIp", "0.0.0.0"}, {"HostPort", hp}},
        {{"HostIp", "::"}, {"HostPort", hp}},
    });
  }
  return j;
}

std::map<int, int> get_used_ports(const std::vector<Container>& a, const std::vector<Container>& b) {
  std::map<std::string, const Container*> by_name;
  for (const auto& c : a) by_name[c.name_] = &c;
  std::map<int, int> result;
  for (const auto& c : b) {
    auto it = by_name.find(c.name_);
    // The namesake in a only decides whether the instance is running; the range recorded is b's
    // own. Two instances with the same port_first_ collapse into one key, and the later port_last_
    // wins.
    if (it == by_name.end() || it->second->status_ != "running") continue;
    result[c.port_first_] = c.port_last_;
    get_deflog()->info(" get_used_ports  {}   {}-{} {}-{}", c.name_, c.port_first_, c.port_last_,
                       it->second->port_first_, it->second->port_last_);
  }
  get_deflog()->info(" get_used_ports  n: {}", result.size());
  return result;
}

std::pair<unsigned, unsigned> get_min_max(const portmap_t& m) {
  // An empty map yields {UINT_MAX, 0}, which the two-pair overload leaves unchanged when merging.
  std::pair<unsigned, unsigned> r{4294967295u, 0u};
  for (const auto& [h, c] : m.host_to_container) {
    auto it = m.host_count.find(h);
    int k = it == m.host_count.end() ? 1 : it->second;
    unsigned lo = static_cast<unsigned>(h);
    unsigned hi = static_cast<unsigned>(c) + static_cast<unsigned>(k) - 1u;
    if (lo < r.first) r.first = lo;
    if (hi > r.second) r.second = hi;
  }
  return r;
}

std::pair<unsigned, unsigned> get_min_max(std::pair<unsigned, unsigned> a,
                                          std::pair<unsigned, unsigned> b) {
  return {std::min(a.first, b.first), std::max(a.second, b.second)};
}

}  // namespace tarn
