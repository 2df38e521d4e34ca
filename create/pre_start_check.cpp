// The pre-start hook of the start step: the refusal reasons of prestart.h
// turned into the creation context's failure schedule.
#include "create/OstridCreate.h"
#include "create/prestart.h"
#include "daemon/startup.h"

namespace tarn {

ContainerResult OstridCreate::pre_start_check(ContainerResult prev, const Container& c,
                                              std::function<stream_f(std::string)> get_stream) const {
  stream_f stream = get_stream ? get_stream(c.name_) : stream_f();
  const std::string root = state_root_from_env();
  auto refusal = pre_start_refusal(c, gpu_.get(), stream, mount_check_under(root), {}, volume_policy_under(root));
  if (!refusal) return ContainerResult::done();
  return fail_next_(c.name_, refusal->message, prev, CStartFailure, refusal->should_vm_deverify, 20, 5.0, 1.1);
}

}  // namespace tarn
