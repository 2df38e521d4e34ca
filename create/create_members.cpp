// The creation context's members shared by the variants: the secrets fetch,
// the create argument list with this host's GPU layer and port draw, the
// instance API key, the onstart copy and the mount check.
#include <exception>

#include "create/DockerContext.h"
#include "create/OstridCreate.h"
#include "create/create_args.h"
#include "create/ports.h"
#include "create/prestart.h"
#include "daemon/startup.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "gpu/Device_smi.h"
#include "instances/OstridList.h"
#include "instances/instance_files.h"

namespace tarn {

std::variant<SecretsFetchData, SecretsFetchError> OstridCreate::fetch_instance_secrets_(
    const Container& c, std::function<bool(const std::string&, double)> stream, std::string web_base) const {
  return fetch_instance_secrets(c.name_, machine_api_key_, stream, web_base);
}

std::pair<ContainerResult, DockerCall> OstridCreate::docker_create_(
    ContainerResult prev, DockerContext& ctx, const Container& c, const Resources& r,
    std::map<std::string, std::string> env, double frac, int shm_base, int reservation_mb, int memory_mb,
    const std::vector<int>& gpu_idxs) const {
  auto fail = [&](const std::string& message) {
    return std::make_pair(fail_next_(c.name_, message, prev, CCreateFailure, false, 3, 50, 1), DockerCall());
  };
  try {
    CreateArgsInput in;
    in.config_arg = ctx.config();
    if (gpu_) in.device_args = gpu_->device_args(gpu_idxs);
    // The throwing form of the port draw: a failed draw fails the creation
    // instead of creating without the ports.
    in.port_args = [&](env_t& e, const portreqlist_t& tcp, const portreqlist_t& udp) {
      return port_arglist(get_port_args_(c, r, e, tcp, udp));
    };
    in.api_key = get_api_key(c);
    in.cfg = conf_;
    in.volumes = volume_policy_under(state_root_from_env());
    // Docker's own listing is what other creations have bound: the callers
    // hold the host port lock until their docker create has ended, so a
    // creation side by side has either made its container or not begun.
    in.volumes.others_bind = bound_by_instances_once();
    CreateArgs a = docker_create_args(c, std::move(env), CreateShare{frac, shm_base, reservation_mb, memory_mb, r.cpus_},
                                      in);
    if (a.error) return fail(*a.error);
    return {ContainerResult::done(), DockerCall{std::move(a.argv), std::move(a.child_env), std::move(a.env_file)}};
  } catch (const std::exception& e) {
    get_deflog()->error("!{} docker_create_ exception! {}", c.name_, e.what());
    return fail(e.what());
  } catch (...) {
    get_deflog()->error("!{} docker_create_ exception! (unknown)", c.name_);
    return fail("unknown");
  }
}

// The derivation stays as it is: the web API may compute the same key.
std::string OstridCreate::get_api_key(const Container& c) const {
  try {
    return api_key_of(c.SSHpubkey_, c.name_);
  } catch (...) {
    get_deflog()->error("!{} get_api_key exception! 1081", c.name_);
    return std::string();
  }
}

std::vector<InstanceFile> onstart_files(const Container& c) {
  if (c.onstart_init_.empty()) return {};
  // The script may come from the secrets fetch: root's alone.
  return {{"/root/onstart.sh", c.onstart_init_, 0600}};
}

void OstridCreate::copy_onstart(const Container& c) const {
  if (c.onstart_init_.empty()) return;
  if (!is_instance_name(c.name_)) {
    get_deflog()->warn("copy_onstart: rejected instance name {}", c.name_);
    return;
  }
  copy_into_instance(c.name_, onstart_files(c));
}

bool OstridCreate::is_unmounted(const Container& c, bool try_unmount) const {
  if (!is_instance_name(c.name_)) return false;
  return mount_state(c.name_, try_unmount, mount_check_under(state_root_from_env())) == MountState::unmounted;
}

}  // namespace tarn
