#include "create/instance_env.h"

#include <algorithm>
#include <iterator>
#include <cctype>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/log.h"
#include "foundation/names.h"
#include "instances/volumes.h"

namespace tarn {

namespace {

// Read by the docker client, by the Go runtime of a docker program, or by the
// C library's loader and resolver (docker binaries are built with cgo).
constexpr std::string_view kExactNames[] = {
    "PATH",          "HOME",         "TMPDIR",      "HTTP_PROXY",    "HTTPS_PROXY",  "NO_PROXY",
    "ALL_PROXY",     "SSL_CERT_FILE", "SSL_CERT_DIR", "GCONV_PATH",   "GLIBC_TUNABLES", "LOCPATH",
    "NLSPATH",       "TZDIR",        "HOSTALIASES", "LOCALDOMAIN",   "RES_OPTIONS",  "GODEBUG",
    "GOGC",          "GOMAXPROCS",   "GOMEMLIMIT",  "GOTRACEBACK",   "GETCONF_DIR",  "NIS_PATH",
    "RESOLV_HOST_CONF"};
constexpr std::string_view kPrefixes[] = {"DOCKER_", "LD_", "BUILDKIT", "BUILDX_",
                                                     "OTEL_",   "MALLOC_", "NOTARY_", "XDG_"};

// docker's env-file reader scans lines of at most 64 KiB.
constexpr size_t kEnvFileLine = 64 * 1024 - 1;

std::string upper(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Strict UTF-8 as docker's env-file reader checks it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return false;
    }
    i += n + 1;
  }
  return true;
}

// Why docker could not read NAME=VALUE back from an env file as it stands;
// nothing when it can.
const char* env_file_problem(const std::string& name, const std::string& value) {
  if (value.find('\n') != std::string::npos) return "a line end in the value of a name docker itself reads";
  if (!value.empty() && value.back() == '\r') return "a trailing carriage return in the value of a name docker itself reads";
  if (name.find_first_of(" \t") != std::string::npos) return "white space in the name";
  if (!valid_utf8(name) || !valid_utf8(value)) return "bytes that are not UTF-8 in a name docker itself reads";
  if (name.size() + 1 + value.size() >= kEnvFileLine) return "a value too long for a name docker itself reads";
  return nullptr;
}

bool is_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// `s` as a JSON string: quoted, control characters and bytes beyond ASCII
// escaped, bytes that are not UTF-8 replaced.
std::string quoted_for_log(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool docker_reads_name(const std::string& name) {
  const std::string u = upper(name);
  if (std::find(std::begin(kExactNames), std::end(kExactNames), u) != std::end(kExactNames)) return true;
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return u.compare(0, p.size(), p) == 0; });
}

const char* vm_request_key_problem(const std::string& name, const std::string& value) {
  const std::string_view n(name);
  if (n.substr(0, 3) == "-v ") {
    const std::string_view spec = n.substr(3);
    const auto colon = spec.find(':');
    if (colon == std::string_view::npos || !is_volume_name(spec.substr(0, colon)) ||
        !is_valid_mount(std::string(spec.substr(colon + 1))))
      return "a volume request other than \"-v V.<n>:<mount point>\"";
    return nullptr;
  }
  if (n.substr(0, 3) == "-n ") return is_network_name(n.substr(3)) ? nullptr : "a network request without a network name";
  // The runner hands the host name on to the VM, where it lands in line-based
  // files.
  if (n == "-h")
    return std::any_of(value.begin(), value.end(), is_control) ? "a control character in the host name" : nullptr;
  return "a name that starts with \"-\"";
}

InstanceEnv instance_env(const std::string& instance, const std::map<std::string, std::string>& env,
                         RequestKeys request_keys) {
  InstanceEnv out;
  auto refuse = [&](const std::string& name, const char* why) {
    // The value is never logged: it may be a secret. The name is, escaped
    // and quoted, so that no byte of it starts a log line of its own.
    get_deflog()->error("!{} environment variable {} refused: {}", instance, quoted_for_log(name), why);
    out.refused.push_back(name);
  };
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
      refuse(name, "a name that cannot be set");
      continue;
    }
    // The VM runner's entry program reads its copy as arguments: a leading
    // "-" would make the name an option of its own there, but for the
    // request keys it reads as such.
    if (name.front() == '-') {
      const char* why =
          request_keys == RequestKeys::vm_runner ? vm_request_key_problem(name, value) : "a name that starts with \"-\"";
      if (why) {
        refuse(name, why);
        continue;
      }
    }
    // A line end would make more lines of the env file (docker reads a bare
    // NAME line as "copy NAME from my own environment", the daemon's), and no
    // control character belongs in a name on either way.
    if (std::any_of(name.begin(), name.end(), [](char c) { return is_control(c); })) {
      refuse(name, "a control character in the name");
      continue;
    }
    if (value.find('\0') != std::string::npos) {
      refuse(name, "a NUL byte in the value");
      continue;
    }
    if (docker_reads_name(name)) {
      if (const char* why = env_file_problem(name, value)) {
        refuse(name, why);
        continue;
      }
      out.env_file += name + "=" + value + "\n";
      out.accepted.push_back(name);
      continue;
    }
    out.args.insert(out.args.end(), {"--env", name});
    out.child_env.emplace(name, value);
    out.accepted.push_back(name);
  }
  if (!out.env_file.empty()) out.args.insert(out.args.end(), {"--env-file", "/dev/stdin"});
  return out;
}

}  // namespace tarn
