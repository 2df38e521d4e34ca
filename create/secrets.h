// The secrets of one instance (its registry login, onstart script and extra
// environment), fetched from the web API once per creation attempt with the
// machine key. An error already carries its retry schedule, chosen by the
// HTTP status, for the creation's failure arithmetic.
//
// The machine key travels in the request body, which curl reads from a 0600
// file (never the command line); no log line shows the key or any fetched
// value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "foundation/exec.h"

namespace tarn {

struct SecretsFetchData {
  std::string image_login;
  std::string onstart;
  std::map<std::string, std::string> env;
};

struct SecretsFetchError {
  int http_code = 0;
  std::string message;
  bool should_vm_deverify = false;
  uint16_t retries = 0;
  double delay = 0;
  double multiplier = 1;

  bool operator==(const SecretsFetchError&) const = default;
};

using SecretsFetchResult = std::variant<SecretsFetchData, SecretsFetchError>;

// Time bounds of the request, in seconds.
struct SecretsFetchBounds {
  int connect = 10;
  int max = 60;
};

// GET web_base + "/api/v0/machines/get_instance_secrets/" + name + "/" with
// the body {"machine_api_key": key}. curl's error text goes to `stream`.
// Never throws.
SecretsFetchResult fetch_instance_secrets(const std::string& name, const std::string& machine_key,
                                          const stream_fn& stream, const std::string& web_base,
                                          const SecretsFetchBounds& bounds = {});

// The answer for curl's outcome: its exit status and its standard output
// (the body, a line end and the HTTP status).
SecretsFetchResult interpret_secrets_answer(int curl_status, const std::string& output);

}  // namespace tarn
