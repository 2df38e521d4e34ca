/*
 * Turns the web API's answer to a secrets request into the instance's secrets or into an error
 * that already carries its retry schedule. fetch_instance_secrets checks the instance name, writes
 * the machine key into a body file and runs curl with the HTTP status appended as a last line. It
 * then passes curl's exit status and output to interpret_secrets_answer. That function splits off
 * the status line and either maps the status through status_error or reads the JSON body on 200.
 */
#include "create/secrets.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

#include "foundation/CertHelper.h"
#include "foundation/json_limited.h"
#include "foundation/names.h"
#include "foundation/secret_file.h"
#include "instances/OstridList.h"

namespace tarn {

namespace {

// Answers nest a few levels at most; deeper input is refused like bad JSON.
constexpr int kMaxDepth = 32;

// Used for any failed curl run and for a body file that could not be written: code 0 with 5
// retries, delay 50 and multiplier 2, in the struct's field order.
SecretsFetchError network_error() { return {0, "Secrets fetch failed: network/subprocess error", false, 5, 50, 2}; }

// Only 401 sets should_vm_deverify. For example 503 passes the switch and falls into the 500–599
// range, giving 5 retries with delay 600 and multiplier 2, while 302 reaches the last case and
// gets no retries.
SecretsFetchError status_error(int code) {
  switch (code) {
    case 401:
      return {code, "Secrets fetch failed: machine authentication denied (HTTP 401)", true, 0, 50, 1};
    case 404:
      return {code, "Secrets fetch failed: instance not found or access denied (HTTP 404)", false, 0, 50, 1};
    case 400:
      return {code, "Secrets fetch failed: bad request (HTTP 400)", false, 0, 50, 1};
    case 429:
      return {code, "Secrets fetch rate limited (HTTP 429)", false, 3, 600, 2};
    default:
      break;
  }
  if (code >= 500 && code <= 599)
    return {code, "Secrets fetch failed: server error (HTTP " + std::to_string(code) + ")", false, 5, 600, 2};
  // Code 0 also ends here, which is what callers pass for an unreadable status line or a refused
  // instance name.
  return {code, "Secrets fetch failed: unexpected HTTP " + std::to_string(code), false, 0, 50, 1};
}

}  // namespace

SecretsFetchResult interpret_secrets_answer(int curl_status, const std::string& output) {
  if (curl_status != 0) return network_error();
  std::vector<std::string> lines;
  size_t start = 0, nl;
  // The text after the last line end is always kept, even when empty, so the status written by
  // curl's -w is lines.back(). For example "{\"env\":{}}\n200" gives the body and "200".
  while ((nl = output.find('\n', start)) != std::string::npos) {
    lines.push_back(output.substr(start, nl - start));
    start = nl + 1;
  }
  lines.push_back(output.substr(start));
  int code = 0;
  try {
    // A status line that is not a number gives code 0, reported as an unexpected HTTP status.
    code = std::stoi(lines.back());
  } catch (const std::exception&) {
    code = 0;
  }
  if (code != 200) return status_error(code);
  try {
    // Only the first line is the body: a body spread over several lines
    // does not parse.
    auto j = parse_json_limited(lines.front(), kMaxDepth);
    SecretsFetchData d;
    // A 200 whose body is valid JSON but not an object yields empty data, not an error.
    if (!j.is_object()) return d;
    // Each field is taken only when present with the right type and is otherwise left empty; env
    // entries whose values are not strings are dropped.
    if (auto it = j.find("image_login"); it != j.end() && it->is_string()) d.image_login = it->get<std::string>();
    if (auto it = j.find("env"); it != j.end() && it->is_object())
      for (const auto& [k, v] : it->items())
        if (v.is_string()) d.env[k] = v.get<std::string>();
    if (auto it = j.find("onstart"); it != j.end() && it->is_string()) d.onstart = it->get<std::string>();
    return d;
  } catch (...) {
    // Reached when parse_json_limited throws on malformed or too deeply nested input; this error
    // asks for 2 retries.
    return SecretsFetchError{0, "Secrets fetch JSON parse error", false, 2, 600, 2};
  }
}

SecretsFetchResult fetch_instance_secrets(const std::string& name, const std::string& machine_key,
                                          const stream_fn& stream, const std::string& web_base,
                                          const SecretsFetchBounds& bounds) {
  try {
    // The name becomes part of the address: only a checked one is sent.
    if (!is_instance_name(name)) return status_error(0);
    const std::string body = nlohmann::json{{"machine_api_key", machine_key}}.dump();
    // body_file must outlive the curl run below, since curl reads the body from its path through
    // --data-binary @path.
    const SecretFile body_file(body, "fetch_instance_secrets");
    if (!body_file.ok()) return network_error();
    std::vector<std::string> argv{"curl",
                                  "-sS",
                                  "-w",
                                  "\n%{http_code}",
                                  "--connect-timeout",
                                  std::to_string(bounds.connect),
                                  "--max-time",
                                  std::to_string(bounds.max),
                                  "--header",
                                  "Content-Type: application/json",
                                  "--request",
                                  "GET",
                                  "--data-binary",
                                  "@" + body_file.path()};
    // An empty CA setting leaves curl with its default trust store.
    const std::string& ca = trust::settings().curl_ca_file;
    if (!ca.empty()) argv.insert(argv.end(), {"--cacert", ca});
    argv.insert(argv.end(), {"--url", web_base + "/api/v0/machines/get_instance_secrets/" + name + "/"});
    // curl ends itself after --max-time; the runner's bound only catches a
    // curl that does not.
    ExecOut r = run_argv_bounded(argv, std::chrono::seconds(bounds.max + 30));
    // Only curl's standard error is streamed, because standard output carries the fetched secrets.
    if (!r.err.empty() && stream) stream(r.err, 0.0);
    return interpret_secrets_answer(r.status, r.out);
  } catch (...) {
    // Anything thrown while building the request or running curl becomes a network error, so the
    // function never throws.
    return network_error();
  }
}

}  // namespace tarn
