// Requests with a JSON body to the marketplace's web API, made with curl.
//
// The body holds the machine key, so it never reaches a command line (where
// `ps` shows it) or a log line in clear: curl reads it from a file of mode
// 0600 that is removed when curl is done. The exit status is curl's real one
// in every process, the daemon's included, which ignores SIGCHLD; an HTTP
// error status counts as a failure.
#include <string>
#include <vector>

#include "daemon/Ostrid.h"
#include "foundation/CertHelper.h"
#include "foundation/exec.h"
#include "foundation/json_out.h"
#include "foundation/log.h"
#include "foundation/redact.h"
#include "foundation/secret_file.h"

namespace tarn {
namespace {

// Bounds of one request: nothing the web API does may hold the caller longer.
constexpr const char* kConnectTimeout = "10";
constexpr const char* kMaxTime = "60";

void flush_all() {
  for (const auto& l : get_deflog()->loggers) l->flush();
}

}  // namespace

bool webserver_url_acceptable(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return url.size() > 8;
  if (url.rfind("http://", 0) != 0) return false;
  const std::string rest = url.substr(7);
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    const char next = close + 1 < rest.size() ? rest[close + 1] : '/';
    if (next != ':' && next != '/') return false;
    return host == "::1";
  }
  host = rest.substr(0, rest.find_first_of(":/"));
  if (host == "localhost") return true;
  asio::error_code ec;
  const auto addr = asio::ip::make_address_v4(host, ec);
  return !ec && addr.is_loopback();
}

bool Ostrid::send_to_webserver(const std::string& method, const nlohmann::json& body, const std::string& path) {
  // A failure message carries outside bytes (a registry's error text):
  // they never keep the report from going out.
  const std::string text = json_out(body);
  const std::string url = webserver_base_ + path;
  const SecretFile body_file(text, "send_to_webserver");
  if (!body_file.ok()) {
    get_deflog()->warn("Failed to send message to webserver. ");
    flush_all();
    return false;
  }

  std::vector<std::string> argv{"curl",         "--silent",          "--show-error",
                                "--fail",       "--connect-timeout", kConnectTimeout,
                                "--max-time",   kMaxTime,            "--header",
                                "Content-Type: application/json",    "--request",
                                method,         "--data-binary",     "@" + body_file.path(),
                                "--output",     "/dev/null"};
  const std::string& ca = tarn::trust::settings().curl_ca_file;
  if (!ca.empty()) {
    argv.push_back("--cacert");
    argv.push_back(ca);
  }
  argv.push_back("--url");
  argv.push_back(url);

  std::string shown;
  for (const auto& a : argv) shown += a + " ";
  get_deflog()->info("send_to_webserver: {}", redact(shown));
  get_deflog()->debug("send_to_webserver body: {}", redact(text));

  auto [status, output] = execvp_checked_(argv, {});
  if (status == 0) return true;
  get_deflog()->warn("Failed to send message to webserver. ");
  get_deflog()->info("send_to_webserver: curl status {}: {}", status, redact(output));
  flush_all();
  return false;
}

void Ostrid::SendContainerFailure(const std::string& name, const std::string& message,
                                  const std::string& failure_type, bool should_vm_deverify) {
  nlohmann::json body = {{"error_msg", message},
                         {"failure_type", failure_type},
                         {"instance_uuid", name},
                         {"machine_api_key", machine_id_},
                         {"should_vm_deverify", should_vm_deverify}};
  get_stream_f(name)(message, 0);
  send_to_webserver("POST", body, "/api/v0/daemon/failure/");
}

}  // namespace tarn
