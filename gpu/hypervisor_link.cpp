#include "gpu/hypervisor_link.h"

#include <libvirt/libvirt-qemu.h>
#include <libvirt/virterror.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/base64.h"
#include "foundation/log.h"

namespace tarn {

namespace {

// libvirt prints every error on standard error unless told otherwise; the
// layer logs them itself.
void silent_error(void*, virErrorPtr) {}

// Initialises libvirt before its error record is read on any thread (the
// record is not usable before), and silences its own printing.
void prepare_libvirt() {
  static std::once_flag once;
  std::call_once(once, [] {
    virInitialize();
    virSetErrorFunc(nullptr, silent_error);
  });
}

std::string thread_tag(const char* what) {
  std::ostringstream s;
  s << what << "-" << std::this_thread::get_id() << ":";
  return s.str();
}

std::optional<std::string> libvirt_agent(virDomainPtr domain, const std::string& command, int timeout_s) {
  char* reply = virDomainQemuAgentCommand(domain, command.c_str(), timeout_s, 0);
  if (!reply) return std::nullopt;
  std::string text(reply);
  free(reply);
  return text;
}

// A guest reply parsed as JSON; anything else (too big, not JSON, too deep)
// is no answer.
std::optional<nlohmann::json> parse_reply(const std::string& reply) {
  if (reply.size() > HypervisorLink::max_reply) return std::nullopt;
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

std::string guest_run_command() {
  return "{\"execute\": \"guest-exec\", \"arguments\": { \"path\": \"/usr/bin/nvidia-smi\", \"arg\": [ \"-x\", \"-q\" "
         "], \"capture-output\": true }}";
}

std::string guest_status_command(int pid) {
  return "{\"execute\": \"guest-exec-status\", \"arguments\": { \"pid\": " + std::to_string(pid) + "}}";
}

HypervisorLink::HypervisorLink(std::string uri, agent_f agent)
    : uri_(std::move(uri)), agent_(agent ? std::move(agent) : agent_f(libvirt_agent)) {
  prepare_libvirt();
}

HypervisorLink::~HypervisorLink() { close(); }

void HypervisorLink::close() {
  virConnectPtr old = nullptr;
  {
    std::lock_guard<ForkSafeMutex> lock(mu_);
    std::swap(old, conn_);
  }
  if (old) virConnectClose(old);
}

virConnectPtr HypervisorLink::share_() const {
  std::lock_guard<ForkSafeMutex> lock(mu_);
  if (conn_ && virConnectRef(conn_) == 0) return conn_;
  return nullptr;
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
  if (virConnectPtr held = share_()) {
    bool alive = virConnectIsAlive(held) == 1;
    virConnectClose(held);
    if (alive) {
      get_deflog()->debug("Connected to hypervisor");
      return 1;
    }
    log_vir_error_("connect_to_hypervisor (0): ", may_reconnect);
    get_deflog()->warn("Connection to hypervisor lost! Attempting reconnect...");
    virConnectPtr dead = nullptr;
    {
      std::lock_guard<ForkSafeMutex> lock(mu_);
      if (conn_ == held) std::swap(dead, conn_);
    }
    if (dead) virConnectClose(dead);
    log_vir_error_("connect_to_hypervisor (1): ", may_reconnect);
  }
  get_deflog()->debug("Connecting to hypervisor...");
  virConnectPtr fresh = virConnectOpen(uri.c_str());
  log_vir_error_("connect_to_hypervisor (2): ", may_reconnect);
  if (!fresh) {
    get_deflog()->error("Unable to connect to qemu. VM functionality may be missing");
    return 0;
  }
  virConnectPtr old = nullptr;
  {
    std::lock_guard<ForkSafeMutex> lock(mu_);
    old = conn_;
    conn_ = fresh;
  }
  if (old) virConnectClose(old);
  get_deflog()->debug("Connected to hypervisor");
  return 1;
}

void HypervisorLink::log_vir_error(const std::string& prefix) { log_vir_error_(prefix, true); }

void HypervisorLink::log_vir_error_(const std::string& prefix, bool may_reconnect) {
  try {
    virErrorPtr err = virGetLastError();
    if (!err) return;
    int count;
    bool reconnect = false;
    {
      std::lock_guard<ForkSafeMutex> lock(mu_);
      count = ++errors_;
      if (count > 4 && may_reconnect && !reconnecting_) reconnect = reconnecting_ = true;
    }
    get_deflog()->error("{} failed with error code {} and domain {}", prefix, err->code, err->domain);
    get_deflog()->error("{} {}", prefix, err->message ? err->message : "");
    if (count <= 4) return;
    virResetLastError();
    if (!reconnect) return;
    get_deflog()->error("{} too many libvirt errors, attempting reconnect", prefix);
    virConnectPtr old = nullptr;
    {
      std::lock_guard<ForkSafeMutex> lock(mu_);
      std::swap(old, conn_);
    }
    if (old) virConnectClose(old);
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
  int n = virConnectListAllDomains(conn, &doms, VIR_CONNECT_LIST_DOMAINS_ACTIVE | VIR_CONNECT_LIST_DOMAINS_RUNNING);
  virConnectClose(conn);
  if (n < 0) return std::nullopt;
  std::vector<GuestDomain> out;
  for (int i = 0; i < n; ++i) {
    GuestDomain d;
    d.handle = doms[i];
    const char* name = virDomainGetName(doms[i]);
    d.name = name ? name : "";
    int reason = 0;
    if (virDomainGetState(doms[i], &d.state, &reason, 0) != 0) d.state = 0;
    out.push_back(std::move(d));
  }
  free(doms);
  return out;
}

HypervisorLink::guest_result HypervisorLink::execute_command_on_domain(virDomainPtr domain, const std::string& command,
                                                                       int timeout, int poll_ms, int queries) {
  const std::string tag = thread_tag("execute_command_on_domain");
  get_deflog()->debug("{} Executing command on guest domain", tag);
  auto reply = agent_(domain, command, timeout);
  if (!reply) {
    get_deflog()->error("{} virDomainQemuAgentCommand returned a null pid_str", tag);
    log_vir_error(tag + " (0):");
    return {-1, std::string()};
  }
  get_deflog()->debug("{} Received pid string: {}", tag, reply->substr(0, 4096));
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
  for (int q = 0; q < queries; ++q) {
    auto sreply = agent_(domain, status, timeout);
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
    if (poll_ms >= 1) std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    if (q == queries - 1) get_deflog()->warn("{} operation timed out after {} retries", tag, queries);
  }
  return {-1, std::string()};
}

std::string decode_base64(const std::string& text) {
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
