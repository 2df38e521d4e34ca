// The NVIDIA VM layer's link to libvirt and the QEMU guest agents of the
// running VMs: one connection, its error accounting with a bounded forced
// reconnect, the list of running domains, guest commands and the decoding
// of their output.
//
// libvirt is loaded with dlopen when the first link is made (a daemon whose
// GPU layer is not the VM layer never maps it); a host without it gets the
// failed connection of a hypervisor that cannot be reached.
//
// Threads: the connection handle and the error count are guarded by one
// fork-safe mutex that is never held across a libvirt open or close or a
// guest call (a hung libvirtd stalls only the caller that waits for it);
// a call that needs the connection takes a reference of its own
// (virConnectRef), so a reconnect or the link's end never frees a handle in
// use. libvirt's last error is per thread. Guest answers are renter input:
// a reply that is not the expected JSON, or one past 8 MiB, is no answer.
#pragma once

#include <libvirt/libvirt.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/Device_smi.h"

namespace tarn {

// One domain of the running list: its name, its libvirt state (1 running)
// and a handle the caller releases with virDomainFree.
struct GuestDomain {
  std::string name;
  int state = 0;
  virDomainPtr handle = nullptr;
};

// The libvirt calls the link makes (hypervisor_link.cpp).
struct LibvirtApi;

// Debian's libvirt and libvirt-qemu, by their SONAMEs.
inline constexpr const char* kLibvirtLibrary = "libvirt.so.0";
inline constexpr const char* kLibvirtQemuLibrary = "libvirt-qemu.so.0";

// The libvirt of these libraries, loaded once per process and prepared
// (initialised, its own error printing silenced); null, logged once, when a
// library or one of the calls cannot be loaded. Never unloaded.
const LibvirtApi* load_libvirt(const std::string& library = kLibvirtLibrary,
                               const std::string& qemu_library = kLibvirtQemuLibrary);

using guest_clock = std::chrono::steady_clock;

// Whole seconds one guest-agent call may be given, at most `timeout`, so
// that it ends within `left`: libvirt first syncs with the agent, which may
// take as long again as the command. Below 1 when no call fits any more.
int agent_call_limit(int timeout, guest_clock::duration left);

class HypervisorLink {
 public:
  // One guest-agent command on a domain (virDomainQemuAgentCommand with
  // flags 0): the reply, or no value when the call failed (the reason is
  // then libvirt's last error).
  using agent_f = std::function<std::optional<std::string>(virDomainPtr, const std::string& command, int timeout_s)>;
  // Exit code and base64 output of a guest command; (-1, "") when no exit
  // code was had.
  using guest_result = std::pair<int, std::string>;

  static constexpr const char* default_uri = "qemu:///system";
  static constexpr size_t max_reply = 8u << 20;

  // No connection is opened here. `uri` is the one a forced reconnect
  // opens. An empty `agent` is libvirt's own. A null `api` (libvirt not
  // loaded) connects to nothing.
  explicit HypervisorLink(std::string uri = default_uri, agent_f agent = {}, const LibvirtApi* api = load_libvirt());
  ~HypervisorLink();
  HypervisorLink(const HypervisorLink&) = delete;
  HypervisorLink& operator=(const HypervisorLink&) = delete;

  // 1 when a live connection to `uri` is held afterwards, 0 when not; a
  // dead one is replaced.
  int connect_to_hypervisor(const std::string& uri);
  int connect_to_hypervisor() { return connect_to_hypervisor(uri_); }
  // Closes the held connection, if any (calls that hold a reference of
  // their own finish on it).
  void close();
  // Logs libvirt's last error of this thread with `prefix`, counts it, and
  // from the fifth error of the link's life forces one reconnect, unless
  // one is already running; errors of that reconnect are logged and counted
  // only.
  void log_vir_error(const std::string& prefix);
  // Runs `command` through the domain's guest agent and waits for the
  // started process: `timeout` seconds per agent call, `poll_ms` between at
  // most `queries` status queries. With a `deadline`, every call and pause
  // is cut to end by it (agent_call_limit), and a call that no longer fits
  // is not made: the result is then the empty one.
  guest_result execute_command_on_domain(virDomainPtr domain, const std::string& command, int timeout, int poll_ms,
                                         int queries,
                                         guest_clock::time_point deadline = guest_clock::time_point::max());
  // The same on every domain side by side, one thread each, and waits for
  // all: with a deadline, they all end by it. Results in the domains'
  // order; a domain whose thread cannot be started is asked on this one.
  std::vector<guest_result> execute_on_domains(const std::vector<virDomainPtr>& domains, const std::string& command,
                                               int timeout, int poll_ms, int queries,
                                               guest_clock::time_point deadline);

  // The active running domains (flags 17), in libvirt's order. No value
  // when not connected or the listing failed (libvirt's last error of this
  // thread then says why).
  std::optional<std::vector<GuestDomain>> running_domains();

  // Releases a domain handle of running_domains.
  void free_domain(virDomainPtr domain);
  // Clears libvirt's last error of this thread.
  void reset_last_error();

  int error_count() const;
  bool connected() const;
  const std::string& uri() const { return uri_; }

 private:
  // A counted reference to the held connection (close it with
  // virConnectClose), or null.
  virConnectPtr share_() const;
  void log_vir_error_(const std::string& prefix, bool may_reconnect);
  int connect_(const std::string& uri, bool may_reconnect);

  const std::string uri_;
  const LibvirtApi* api_;
  agent_f agent_;
  mutable ForkSafeMutex mu_;
  virConnectPtr conn_ = nullptr;
  int errors_ = 0;
  bool reconnecting_ = false;
};

// Base64 (RFC 4648 alphabet) of guest output; the empty text for a length
// that is not a multiple of 4 or a character outside the alphabet (printed
// with a line break on standard output), except that an "=" in the last two
// places ends the text.
std::string decode_base64(const std::string& text);

// The run command of nvidia-smi -x -q inside a VM, and the status command of
// a guest process.
std::string guest_run_command();
std::string guest_status_command(int pid);

}  // namespace tarn
