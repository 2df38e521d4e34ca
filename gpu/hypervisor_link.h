// The NVIDIA VM layer's link to libvirt and the QEMU guest agents of the
// running VMs: one connection, its error accounting with a bounded forced
// reconnect, the list of running domains, guest commands and the decoding
// of their output.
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
  // opens. An empty `agent` is libvirt's own.
  explicit HypervisorLink(std::string uri = default_uri, agent_f agent = {});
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
  // most `queries` status queries.
  guest_result execute_command_on_domain(virDomainPtr domain, const std::string& command, int timeout, int poll_ms,
                                         int queries);

  // The active running domains (flags 17), in libvirt's order. No value
  // when not connected or the listing failed (libvirt's last error of this
  // thread then says why).
  std::optional<std::vector<GuestDomain>> running_domains();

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
