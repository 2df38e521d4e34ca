/*
 * Holds what creation and start children share, and how their failures are reported. Every failed
 * step goes through fail_next_, which advances the retry schedule. Only when no retry is left does
 * it stream the message to the instance and post a failure report with the machine key.
 * write_client_error reads the end of the log that instance_log_path locates and streams the last
 * image-pull error found there.
 */
#include "create/OstridCreate.h"

#include <utility>

#include "foundation/capped_log.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/strutil.h"
#include "instances/OstridList.h"
#include "instances/lifecycle.h"

namespace tarn {

OstridCreate::OstridCreate(std::map<std::string, std::string> conf, std::string machine_api_key,
                           std::shared_ptr<Device_smi> gpu, stream_factory_f stream_factory,
                           web_request_f web_request, std::string diag_dir)
    : conf_(std::move(conf)),
      machine_api_key_(std::move(machine_api_key)),
      gpu_(std::move(gpu)),
      get_stream_f_(std::move(stream_factory)),
      send_to_webserver_(std::move(web_request)),
      diag_dir_(std::move(diag_dir)) {}

// The const members (configuration, web request) are copied by the move.
OstridCreate::OstridCreate(const OstridCreate& other) = default;
OstridCreate::OstridCreate(OstridCreate&& other) = default;

ContainerResult OstridCreate::fail_next_(std::string name, std::string message,
                                         ContainerResult prev, CFailureType kind,
                                         bool should_vm_deverify, unsigned short retries,
                                         double delay, double multiplier) const {
  // The schedule is computed from prev and the current time, and the log line shows it on every
  // failure.
  ContainerResult r = next_failure(prev, kind, retries, delay, multiplier, now_seconds());
  get_deflog()->warn("Container failure: {}", r.failure.display());
  if (r.failure.retries_left != 0) return r;

  get_stream_f_(name)(message, 0);
  get_deflog()->warn("Last failure");
  get_deflog()->info("Sending failure");
  nlohmann::json body = {{"instance_uuid", name},
                         {"machine_api_key", machine_api_key_},
                         {"failure_type", std::string(failure_name(kind))},
                         {"error_msg", message},
                         {"should_vm_deverify", should_vm_deverify}};
  // The request's result is not looked at; the failure result goes back either way.
  send_to_webserver_("POST", body, "/api/v0/daemon/failure/");
  return r;
}

std::string OstridCreate::instance_log_path(const std::string& name) const {
  auto it = conf_.find("installpath");
  const std::string root = it == conf_.end() ? std::string() : it->second;
  // No separator is added: with install path "/opt/d/", the log of abc is
  // "/opt/d/instance_extra_logs/abc".
  return root + "instance_extra_logs/" + name;
}

void OstridCreate::write_client_error(Container c) const {
  if (!is_instance_name(c.name_)) {
    get_deflog()->warn("write_client_error: rejected instance name {}", c.name_);
    return;
  }
  // Only the end: a renter's build can fill the log with its bound's worth.
  const std::string text = read_log_tail(instance_log_path(c.name_), kInstanceLogTailBytes);
  if (text.empty()) return;
  get_deflog()->info("write_client_error: checking error type");
  auto lines = filter_lines_containing(text, {"InvalidBaseImagePlatform", "pull access denied"});
  if (lines.empty()) return;
  // Text up to the first "UTC:" is dropped: "T UTC: pull access denied" shows " pull access
  // denied". A line without the marker is shown whole, and later pieces are joined without it.
  auto pieces = split(lines.back(), "UTC:");
  std::string error;
  if (pieces.size() == 1) {
    error = pieces.front();
  } else {
    for (size_t i = 1; i < pieces.size(); ++i) error += pieces[i];
  }
  get_deflog()->info("write_client_error: writing error to stream, error: {}", error);
  get_stream_f_(c.name_)(error, 0);
}

std::string OstridCreate::diagnostic_path(const std::string& file) const {
  return diag_dir_ + "/" + file;
}

bool is_vm(const Container& c) { return OstridList::is_vm(c); }

}  // namespace tarn
