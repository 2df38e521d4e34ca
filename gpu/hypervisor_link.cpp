/*
 * Loads libvirt and its qemu library at run time into a LibvirtApi table of function pointers,
 * obtained through once_per_process keyed by both library names. HypervisorLink holds one
 * connection, guarded by mu_. Callers take a counted reference to it through share_ to list
 * running domains or to drive the guest agent with guest-exec and guest-exec-status JSON, fanned
 * out one thread per domain. Repeated libvirt errors start a single reconnect, and agent replies
 * are checked for size and nesting before JSON parsing. decode_base64 turns padded base64 text
 * back into bytes.
 */
#include "gpu/hypervisor_link.h"

#include <libvirt/libvirt-qemu.h>
#include <libvirt/virterror.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/base64.h"
#include "foundation/log.h"
#include "gpu/loaded_library.h"

namespace tarn {

struct LibvirtApi {
  decltype(&virInitialize) initialize = nullptr;
  decltype(&virSetErrorFunc) set_error_func = nullptr;
  decltype(&virConnectOpen) connect_open = nullptr;
  decltype(&virConnectIsAlive) connect_is_alive = nullptr;
  decltype(&virConnectClose) connect_close = nullptr;
  decltype(&virConnectRef) connect_ref = nullptr;
  decltype(&virGetLastError) get_last_error = nullptr;
  decltype(&virResetLastError) reset_last_error = nullptr;
  decltype(&virConnectListAllDomains) list_all_domains = nullptr;
  decltype(&virDomainGetName) domain_get_name = nullptr;
  decltype(&virDomainGetState) domain_get_state = nullptr;
  decltype(&virDomainFree) domain_free = nullptr;
  decltype(&virDomainQemuAgentCommand) qemu_agent_command = nullptr;
};

namespace {

// libvirt prints every error on standard error unless told otherwise; the
// layer logs them itself.
void silent_error(void*, virErrorPtr) {}

// Either library failing complete(), before or after its symbols are bound, yields no table, and
// libvirt is then not initialised.
std::unique_ptr<LibvirtApi> open_libvirt(const std::string& library, const std::string& qemu_library) {
  LoadedLibrary lib(library, "libvirt");
  if (!lib.complete()) return nullptr;
  LoadedLibrary qemu(qemu_library, "libvirt");
  auto api = std::make_unique<LibvirtApi>();
  lib.bind("virInitialize", api->initialize);
  lib.bind("virSetErrorFunc", api->set_error_func);
  lib.bind("virConnectOpen", api->connect_open);
  lib.bind("virConnectIsAlive", api->connect_is_alive);
  lib.bind("virConnectClose", api->connect_close);
  lib.bind("virConnectRef", api->connect_ref);
  lib.bind("virGetLastError", api->get_last_error);
  lib.bind("virResetLastError", api->reset_last_error);
  lib.bind("virConnectListAllDomains", api->list_all_domains);
  lib.bind("virDomainGetName", api->domain_get_name);
  lib.bind("virDomainGetState", api->domain_get_state);
  lib.bind("virDomainFree", api->domain_free);
  qemu.bind("virDomainQemuAgentCommand", api->qemu_agent_command);
  if (!lib.complete() || !qemu.complete()) return nullptr;
  // The error record is not usable on any thread before this.
  api->initialize();
  api->set_error_func(nullptr, silent_error);
  return api;
}

std::string thread_tag(const char* what) {
  std::ostringstream s;
  s << what << "-" << std::this_thread::get_id() << ":";
  return s.str();
}

// A guest reply parsed as JSON; anything else (too big, not JSON, too deep)
// is no answer.
std::optional<nlohmann::json> parse_reply(const std::string& reply) {
  // max_reply bounds both the bracket scan below and the parse.
  if (reply.size() > HypervisorLink::max_reply) return std::nullopt;
  // Brackets are counted anywhere, inside strings too, so a reply nested past 16 levels by this
  // count is refused. The parse runs without exceptions and marks bad text as discarded.
  int depth = 0, max_depth = 0;
  for (char c : reply) {
    if (c == '{' || c == '[') max_depth = std::max(max_depth, ++depth);
    if (c == '}' || c == ']') --depth;
  }
  if (max_depth > 16) return std::nullopt;
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

const LibvirtApi* load_libvirt(const std::string& library, const std::string& qemu_library) {
  // The newline separator keeps pairs such as ("ab","c") and ("a","bc") from forming the same key.
  return once_per_process<LibvirtApi>(library + "\n" + qemu_library,
                                      [&] { return open_libvirt(library, qemu_library); });
}

int agent_call_limit(int timeout, guest_clock::duration left) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  if (ms <= 0) return 0;
  // Half the remaining time, in whole seconds, capped at `timeout`. E.g. 9500 ms left with timeout
  // 10 gives 4, and under 2000 ms left gives 0, which callers read as no time for another agent
  // call.
  return static_cast<int>(std::min<long long>(timeout, ms / 2000));
}

std::string guest_run_command() {
  return "{\"execute\": \"guest-exec\", \"arguments\": { \"path\": \"/usr/bin/nvidia-smi\", \"arg\": [ \"-x\", \"-q\" "
         "], \"capture-output\": true }}";
}

std::string guest_status_command(int pid) {
  return "{\"execute\": \"guest-exec-status\", \"arguments\": { \"pid\": " + std::to_string(pid) + "}}";
}

HypervisorLink::HypervisorLink(std::string uri, agent_f agent, const LibvirtApi* api)
    : uri_(std::move(uri)), api_(api), agent_(std::move(agent)) {
  if (!agent_) {
    // The default agent calls virDomainQemuAgentCommand and releases its reply with free; a null
    // api or null reply gives no value. A caller-supplied agent replaces it entirely.
    agent_ = [api](virDomainPtr domain, const std::string& command, int timeout_s) -> std::optional<std::string> {
      if (!api) return std::nullopt;
      char* reply = api->qemu_agent_command(domain, command.c_str(), timeout_s, 0);
      if (!reply) return std::nullopt;
      std::string text(reply);
      free(reply);
      return text;
    };
  }
}

HypervisorLink::~HypervisorLink() { close(); }

void HypervisorLink::close() {
  virConnectPtr old = nullptr;
  {
    std::lock_guard<ForkSafeMutex> lock(mu_);
    // The pointer is taken under the lock and closed outside it, so mu_ is not held across the
    // libvirt call.
    std::swap(old, conn_);
  }
  if (old) api_->connect_close(old);
}

virConnectPtr HypervisorLink::share_() const {
  std::lock_guard<ForkSafeMutex> lock(mu_);
  // A connect_ref result of 0 means a reference was added, so the caller can keep using the
  // connection after the lock is released even if close() runs meanwhile. Each non-null result
  // must be given back with connect_close.
  if (conn_ && api_->connect_ref(conn_) == 0) return conn_;
  return nullptr;
}

void HypervisorLink::free_domain(virDomainPtr domain) {
  if (api_ && domain) api_->domain_free(domain);
}

void HypervisorLink::reset_last_error() {
  if (api_) api_->reset_last_error();
}

int HypervisorLink::error_count() const {
  std::lock_guard<ForkSafeMutex> lock(mu_);
  return errors_;
}

bool HypervisorLink::connected() const {
  std::lock_guard<ForkSafeMutex> lock(mu_);
  return conn_ != nullptr;
}

int HypervisorLink::connect_to_hypervisor(const std::string& uri) { return connect_(uri, true); }

int HypervisorLink::connect_(const std::string& uri, bool may_reconnect) {
  if (!api_) {
    get_deflog()->error("Unable to connect to qemu. VM functionality may be missing");
    return 0;
  }
  // The shared reference is dropped right after the liveness test; after that, `held` is only
  // compared, never used.
  if (virConnectPtr held = share_()) {
    bool alive = api_->connect_is_alive(held) == 1;
    api_->connect_close(held);
    if (alive) {
      get_deflog()->debug("Connected to hypervisor");
      return 1;
    }
    log_vir_error_("connect_to_hypervisor (0): ", may_reconnect);
    get_deflog()->warn("Connection to hypervisor lost! Attempting reconnect...");
    virConnectPtr dead = nullptr;
    {
      std::lock_guard<ForkSafeMutex> lock(mu_);
      // conn_ is cleared only if no other thread has put a new connection there since `held` was
      // taken.
      if (conn_ == held) std::swap(dead, conn_);
    }
    if (dead) api_->connect_close(dead);
    log_vir_error_("connect_to_hypervisor (1): ", may_reconnect);
  }
  get_deflog()->debug("Connecting to hypervisor...");
  virConnectPtr fresh = api_->connect_open(uri.c_str());
  log_vir_error_("connect_to_hypervisor (2): ", may_reconnect);
  if (!fresh) {
    get_deflog()->error("Unable to connect to qemu. VM functionality may be missing");
    return 0;
  }
  virConnectPtr old = nullptr;
  {
    std::lock_guard<ForkSafeMutex> lock(mu_);
    // A connection that another thread set meanwhile is replaced and closed.
    old = conn_;
    conn_ = fresh;
  }
  if (old) api_->connect_close(old);
  get_deflog()->debug("Connected to hypervisor");
  return 1;
}

void HypervisorLink::log_vir_error(const std::string& prefix) { log_vir_error_(prefix, true); }

void HypervisorLink::log_vir_error_(const std::string& prefix, bool may_reconnect) {
  if (!api_) return;
  try {
    virErrorPtr err = api_->get_last_error();
    if (!err) return;
    int count;
    bool reconnect = false;
    {
      std::lock_guard<ForkSafeMutex> lock(mu_);
      // Each recorded libvirt error is counted. From the fifth on, the error record is cleared,
      // and reconnecting_ lets only one thread at a time start a reconnect.
      count = ++errors_;
      if (count > 4 && may_reconnect && !reconnecting_) reconnect = reconnecting_ = true;
    }
    get_deflog()->error("{} failed with error code {} and domain {}", prefix, err->code, err->domain);
    get_deflog()->error("{} {}", prefix, err->message ? err->message : "");
    if (count <= 4) return;
    api_->reset_last_error();
    if (!reconnect) return;
    get_deflog()->error("{} too many libvirt errors, attempting reconnect", prefix);
    virConnectPtr old = nullptr;
    {
      std::lock_guard<ForkSafeMutex> lock(mu_);
      std::swap(old, conn_);
    }
    if (old) api_->connect_close(old);
    // may_reconnect set to false keeps errors logged during this reconnect from starting another
    // one.
    connect_(uri_, false);
    std::lock_guard<ForkSafeMutex> lock(mu_);
    reconnecting_ = false;
  } catch (const std::exception& e) {
    get_deflog()->error("{} {}", prefix, e.what());
  } catch (...) {
    get_deflog()->error("{} unknown error", prefix);
  }
}

std::optional<std::vector<GuestDomain>> HypervisorLink::running_domains() {
  virConnectPtr conn = share_();
  if (!conn) return std::nullopt;
  virDomainPtr* doms = nullptr;
  // Each returned handle belongs to the caller and is released with free_domain. Only the array
  // itself, allocated by libvirt, is freed here, and the connection reference is dropped once
  // listing ends.
  int n = api_->list_all_domains(conn, &doms, VIR_CONNECT_LIST_DOMAINS_ACTIVE | VIR_CONNECT_LIST_DOMAINS_RUNNING);
  api_->connect_close(conn);
  if (n < 0) return std::nullopt;
  std::vector<GuestDomain> out;
  for (int i = 0; i < n; ++i) {
    GuestDomain d;
    d.handle = doms[i];
    const char* name = api_->domain_get_name(doms[i]);
    d.name = name ? name : "";
    int reason = 0;
    // A state that cannot be read is reported as 0.
    if (api_->domain_get_state(doms[i], &d.state, &reason, 0) != 0) d.state = 0;
    out.push_back(std::move(d));
  }
  free(doms);
  return out;
}

HypervisorLink::guest_result HypervisorLink::execute_command_on_domain(virDomainPtr domain, const std::string& command,
                                                                       int timeout, int poll_ms, int queries,
                                                                       guest_clock::time_point deadline) {
  const std::string tag = thread_tag("execute_command_on_domain");
  // A deadline of time_point::max() means no deadline, and every agent call then gets the full
  // `timeout`.
  const bool bounded = deadline != guest_clock::time_point::max();
  // Seconds for the next agent call; below 1 when none fits before the deadline.
  auto call_limit = [&] { return bounded ? agent_call_limit(timeout, deadline - guest_clock::now()) : timeout; };
  get_deflog()->debug("{} Executing command on guest domain", tag);
  const int first = call_limit();
  if (bounded && first < 1) {
    get_deflog()->warn("{} no time left to ask the guest", tag);
    return {-1, std::string()};
  }
  auto reply = agent_(domain, command, first);
  if (!reply) {
    get_deflog()->error("{} virDomainQemuAgentCommand returned a null pid_str", tag);
    log_vir_error(tag + " (0):");
    return {-1, std::string()};
  }
  get_deflog()->debug("{} Received pid string: {}", tag, reply->substr(0, 4096));
  // The guest-exec reply must be {"return": {"pid": <integer>}}; any other shape, or a pid below
  // 1, ends with exit code -1.
  auto run = parse_reply(*reply);
  int pid = 0;
  if (!run || !run->is_object() || !run->contains("return") || !(*run)["return"].is_object() ||
      !(*run)["return"].contains("pid") || !(*run)["return"]["pid"].is_number_integer()) {
    get_deflog()->error("{} exception: guest-exec reply is not the expected JSON", tag);
    return {-1, std::string()};
  }
  pid = (*run)["return"]["pid"].get<int>();
  if (pid < 1) {
    get_deflog()->error("{} could not execute command on guest", tag);
    return {-1, std::string()};
  }
  const std::string status = guest_status_command(pid);
  // Up to `queries` guest-exec-status polls. A missing reply skips the pause and moves on, and a
  // malformed one ends the loop. An exited process returns its exit code and its out-data
  // unchanged.
  for (int q = 0; q < queries; ++q) {
    const int limit = call_limit();
    if (bounded && limit < 1) {
      get_deflog()->warn("{} operation timed out after {} retries", tag, q);
      break;
    }
    auto sreply = agent_(domain, status, limit);
    if (!sreply) {
      log_vir_error(tag + " (1):");
      continue;
    }
    try {
      auto j = parse_reply(*sreply);
      if (!j) throw std::runtime_error("guest-exec-status reply is not JSON or too large");
      const auto& ret = j->at("return");
      if (ret.at("exited").get<bool>()) {
        std::string out = ret.contains("out-data") ? ret.at("out-data").get<std::string>() : std::string();
        return {ret.at("exitcode").get<int>(), out};
      }
    } catch (const std::exception& e) {
      get_deflog()->error("{} exception: {}", tag, e.what());
      break;
    } catch (...) {
      get_deflog()->error("{} exception (unknown)", tag);
      break;
    }
    if (poll_ms >= 1) {
      auto pause = std::chrono::milliseconds(poll_ms);
      // The pause is cut to the time left before the deadline, so a bounded call never sleeps past
      // it.
      if (bounded) pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::max(deadline - guest_clock::now(), guest_clock::duration::zero())));
      std::this_thread::sleep_for(pause);
    }
    if (q == queries - 1) get_deflog()->warn("{} operation timed out after {} retries", tag, queries);
  }
  return {-1, std::string()};
}

std::vector<HypervisorLink::guest_result> HypervisorLink::execute_on_domains(const std::vector<virDomainPtr>& domains,
                                                                             const std::string& command, int timeout,
                                                                             int poll_ms, int queries,
                                                                             guest_clock::time_point deadline) {
  // Preset to -1 so that a domain whose call throws still holds a failure result.
  std::vector<guest_result> results(domains.size(), guest_result{-1, std::string()});
  // Each call writes only its own slot of `results`, so the threads need no lock.
  auto ask = [&](size_t i) {
    try {
      results[i] = execute_command_on_domain(domains[i], command, timeout, poll_ms, queries, deadline);
    } catch (const std::exception& e) {
      get_deflog()->error("{} exception: {}", thread_tag("execute_command_on_domain"), e.what());
    } catch (...) {
      get_deflog()->error("{} exception (unknown)", thread_tag("execute_command_on_domain"));
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(domains.size());
  for (size_t i = 0; i < domains.size(); ++i) {
    try {
      threads.emplace_back(ask, i);
    } catch (const std::system_error&) {
      // If a thread cannot be started, that domain is asked on the calling thread before the loop
      // continues.
      ask(i);
    }
  }
  // Every thread is joined before `results` is returned.
  for (auto& t : threads) t.join();
  return results;
}

std::string decode_base64(const std::string& text) {
  // Padded base64 only: a length that is not a multiple of 4 gives the empty string. '=' is
  // accepted in the last two places, where decoding stops; e.g. "TWE=" gives "Ma". Any other
  // character that base64_digit rejects gives the empty string.
  if (text.size() % 4 != 0) return std::string();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int nbits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = base64_digit(static_cast<unsigned char>(text[i]));
    if (v < 0) {
      if (text[i] == '=' && i + 2 >= text.size()) return out;
      std::printf("%c\n", text[i]);
      std::fflush(stdout);
      return std::string();
    }
    // Bits shifted out of the top of `bits` are never read again, because at most the low 12 bits
    // still hold undecoded data.
    bits = (bits << 6) | static_cast<unsigned>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((bits >> nbits) & 0xff));
    }
  }
  return out;
}

}  // namespace tarn
