/*
 * Builds the argument list of a "docker create" call for one instance from its record, its
 * environment and its share of the host. docker_create_args works on its own copy of the
 * environment, adds defaults, then appends one section after another (devices, ports, volumes,
 * networks, host name, environment, storage, limits, name, user) and records the section it is in.
 * A missing piece, a rejected volume or any exception ends the build with an error message and an
 * empty list. The helpers compute the API key, list the docker volumes through a runner, and turn
 * the sizes into storage and limit arguments.
 */
#include "create/create_args.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "create/instance_env.h"
#include "foundation/log.h"
#include "foundation/strutil.h"

namespace tarn {

namespace {

// Throws when OpenSSL fails rather than return a partial digest.
std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("md5 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // Two lower-case hex characters per byte, high half first: a 16-byte MD5 gives 32 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Text of a --mount value is comma-separated key=value pairs: a source or
// mount point holding either would add keys of the renter's choosing.
bool csv_safe(const std::string& s) { return s.find_first_of(",=") == std::string::npos; }

// Keeps the larger count per port and does not add them: a {22:1} and b {22:2, 80:1} give {22:2,
// 80:1}.
portreqlist_t merged(portreqlist_t a, const portreqlist_t& b) {
  for (const auto& [port, count] : b) a[port] = std::max(a[port], count);
  return a;
}

// The sum of all counts, used only in a log line.
int total(const portreqlist_t& l) {
  int n = 0;
  for (const auto& [port, count] : l) n += count;
  return n;
}

}  // namespace

// Two 32-character digests joined into 64 characters, with the key's digest first.
std::string api_key_of(const std::string& ssh_key, const std::string& name) {
  return md5_hex(ssh_key) + md5_hex(name);
}

std::optional<std::set<std::string>> list_volumes(const ArgvRunner& run) {
  // "{{json .}}": docker clients before 23.0 do not know "--format json".
  std::vector<std::string> argv{"docker", "volume", "ls", "--format", "{{json .}}", "-f", "name=V."};
  // An empty runner falls back to run_docker_query.
  ExecOut r = run ? run(argv) : run_docker_query(argv);
  if (r.status != 0) {
    get_deflog()->error("docker volume ls failed, exit {}: {}", r.status, r.err);
    return std::nullopt;
  }
  std::set<std::string> names;
  for (const auto& line : split(r.out, "\n")) {
    if (line.empty()) continue;
    // Parses without exceptions, so a bad line becomes a discarded value; any bad line fails the
    // whole listing, so a partial set never makes an existing volume look missing.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("Name") || !j["Name"].is_string()) {
      get_deflog()->error("docker volume ls: unreadable line {}", line);
      return std::nullopt;
    }
    names.insert(j["Name"].get<std::string>());
  }
  return names;
}

std::vector<std::string> storage_args(const Container& c, const std::map<std::string, std::string>& cfg) {
  // Any skip_xfs entry counts, whatever its value; the size is given in whole gigabytes.
  if (c.storage_size_ <= 0 || cfg.count("skip_xfs")) return {};
  return {"--storage-opt", "size=" + std::to_string(c.storage_size_) + "G"};
}

std::vector<std::string> limit_args(const CreateShare& s) {
  char cpus_text[64];
  // Example: cpus 32 and frac 0.5 give 15.36, written as "15.360000".
  const float cpu = static_cast<float>(s.cpus * 0.96 * s.frac);
  std::snprintf(cpus_text, sizeof cpus_text, "%f", static_cast<double>(cpu));
  // Fewer than one CPU per share would give 0, which docker reads as no limit.
  const int pids = std::max(1, static_cast<int>(cpu)) * 256;
  const std::string mem = std::to_string(s.memory_mb) + "m";
  // Example: shm_base 65536 gives 65536 x 0.0009765625 x 0.5 = 32, so "32g"; frac 0.5 gives
  // cpu-shares 486.
  return {"--shm-size",
          std::to_string(static_cast<int>(s.shm_base * 0.0009765625 * 0.5)) + "g",
          "--cpu-shares",
          std::to_string(static_cast<int>(s.frac * 972.8)),
          "--cpus",
          cpus_text,
          "--pids-limit",
          std::to_string(pids),
          "--memory",
          mem,
          "--memory-swap",
          mem,
          "--memory-reservation",
          std::to_string(s.reservation_mb) + "m"};
}

// The environment is a copy, so erasing the port and host entries never touches the caller's map.
CreateArgs docker_create_args(const Container& c, env_t env, const CreateShare& share, const CreateArgsInput& in) {
  const std::string& name = c.name_;
  auto log = get_deflog();
  std::vector<std::string> A;
  std::map<std::string, std::string> child_env;
  std::string env_file;
  // Each section logs its own line on failure; no section is skipped.
  auto fail = [&](const std::string& section, const std::string& why) {
    log->error("!{} docker_create_ exception! {}: {}", name, section, why);
    return CreateArgs{why, {}, {}, {}};
  };
  // Set before each step, so the failure log and message name the section that failed.
  std::string section;
  try {
    section = "defaults";
    mapdefault(env, "TARN_CONTAINERLABEL", name);
    // A name of two characters or fewer gives an empty id; otherwise the first two characters are
    // dropped.
    mapdefault(env, "CONTAINER_ID", name.size() > 2 ? name.substr(2) : std::string());
    mapdefault(env, "CONTAINER_LABEL", name);
    mapdefault(env, "CONTAINER_API_KEY", in.api_key);
    mapdefault(env, "SSH_PUBLIC_KEY", c.SSHpubkey_);

    A.push_back("docker");
    if (!in.config_arg.empty()) A.push_back(in.config_arg);
    A.push_back("create");

    section = "devices";
    if (!in.device_args) return fail(section, "Error: Internal error.");
    A.insert(A.end(), in.device_args->begin(), in.device_args->end());

    section = "ports";
    log->info("!{} docker_create_  extract ports ", name);
    // Requests with no protocol count as tcp and are merged by maximum with the tcp ones.
    portreqlist_t tcp = merged(extract_ports_from_env(env, "tcp"), extract_ports_from_env(env, ""));
    portreqlist_t udp = extract_ports_from_env(env, "udp");
    erase_ports(env);
    log->info("!{} docker_create_  get port args {} {}", name, total(tcp), total(udp));
    // A missing port callback throws, so the catch below reports it under "ports".
    if (!in.port_args) throw std::runtime_error("no port assignment");
    auto ports = in.port_args(env, tcp, udp);
    A.insert(A.end(), ports.begin(), ports.end());
    log->info("!{} docker_create_  get port args done ", name);

    section = "volumes";
    log->info("!{} docker_create_ extract volumes ", name);
    auto volumes = extract_volumes_from_env(env, in.volumes);
    // Docker is queried only when at least one volume is requested.
    if (!volumes.empty()) {
      auto existing = list_volumes(in.run);
      if (!existing) return fail(section, "Error: cannot list docker volumes");
      for (const auto& [src, mount] : volumes) {
        if (is_volume_name(src)) {
          // Ownership of an existing V.n is not known here: it is kept.
          if (!existing->count(src)) return fail(section, "Error: Requested volume does not exist: " + src);
          A.insert(A.end(), {"-v", src + ":" + mount});
        } else {
          // Both the source and the mount point are checked, because either could add a key=value
          // pair to the --mount text.
          if (!csv_safe(src) || !csv_safe(mount)) return fail(section, "Error: Invalid container mount: " + src);
          A.insert(A.end(), {"--mount", "type=bind,src=" + src + ",dst=" + mount});
        }
      }
    }

    section = "networks";
    for (const auto& n : extract_networks_from_env(env)) A.insert(A.end(), {"--network", n});

    section = "host name";
    auto host = extract_host_from_env(env);
    A.insert(A.end(), host.begin(), host.end());
    erase_host(env);

    section = "environment";
    log->info("!{} docker_create_  validating env ", name);
    InstanceEnv ienv = instance_env(name, env);
    A.insert(A.end(), ienv.args.begin(), ienv.args.end());
    child_env = std::move(ienv.child_env);
    env_file = std::move(ienv.env_file);

    section = "storage";
    auto storage = storage_args(c, in.cfg);
    // A missing size only logs a warning; the container is then created without a storage limit.
    if (storage.empty())
      log->warn("!{} docker_create_  creating without storage-opt! storage_size: {}", name, c.storage_size_);
    A.insert(A.end(), storage.begin(), storage.end());

    section = "limits";
    auto limits = limit_args(share);
    A.insert(A.end(), limits.begin(), limits.end());

    section = "name";
    A.insert(A.end(), {"--name", name, "--stop-timeout", "0"});
    // "--user" is added only when the environment names a user.
    if (auto it = env.find("TARN_CONTAINER_USER"); it != env.end()) A.insert(A.end(), {"--user", it->second});
  } catch (const std::exception& e) {
    // The message is the exception text; argv, child_env and env_file are all left empty.
    return fail(section, e.what());
  } catch (...) {
    return fail(section, "unknown");
  }
  log->info("!{} docker_create_  args done", name);
  return CreateArgs{std::nullopt, std::move(A), std::move(child_env), std::move(env_file)};
}

}  // namespace tarn
