// How an instance's environment reaches "docker create" without a value on
// its command line, where any local account reads it from /proc.
//
// Each variable becomes "--env NAME" and its value is set in the environment
// of that docker program alone (docker reads "--env NAME" values byte for
// byte from its own environment; the daemon's environment is never changed).
// A name the docker program itself, the Go runtime or the C library reads
// (PATH, HOME, DOCKER_*, LD_*, proxies, ...) must not reach that environment:
// it would steer the root docker call. Such variables go as NAME=VALUE lines
// of an env file that docker reads from its standard input instead. A
// variable that neither way can carry is refused with a log line that names
// it, quoted and escaped (never its value): a value holding NUL, a name that
// is empty, starts with "-" (but a VM runner's request keys, below) or holds
// "=", NUL or any other control character (a line end in a name would add
// lines to the env file, and docker copies a bare NAME line from its own
// environment, the daemon's), and for the env-file names a line docker would
// not read back as it is (a line end, a trailing carriage return, bytes that
// are not UTF-8, white space in the name, a line of 64 KiB or more).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarn {

// One docker command: its arguments, values set in its own environment over
// the daemon's, and a text on its standard input.
struct DockerCall {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string input;
};

struct InstanceEnv {
  // "--env", NAME pairs in ascending name order, then "--env-file",
  // "/dev/stdin" when `env_file` is not empty.
  std::vector<std::string> args;
  // Set over the daemon's environment in the docker program only.
  std::map<std::string, std::string> child_env;
  // NAME=VALUE lines for docker's standard input.
  std::string env_file;
  // The names carried either way, in ascending order: what may be passed on
  // elsewhere (the VM runner's own copy).
  std::vector<std::string> accepted;
  // The refused names, in order.
  std::vector<std::string> refused;
};

// Which names that start with "-" are taken. A container instance takes
// none: its creation reads its request keys out of the map first, and what is
// left there was refused as a request. A VM runner attaches the volumes,
// networks and host name its request keys name itself, and takes those keys
// in their checked shapes (vm_request_key_problem); its entry program reads
// its copy as arguments, so no other "-" name may reach it.
enum class RequestKeys { refused, vm_runner };

// True for a name that docker, the Go runtime or the C library reads from
// the docker program's environment (compared in upper case).
bool docker_reads_name(const std::string& name);

// Why the entry name=value, whose name starts with "-", is no request key a
// VM runner takes; nothing when it is one: "-v V.<n>:<mount point>" (a volume
// name and a valid mount point), "-n <network name>", or "-h" with a host
// name without control characters.
const char* vm_request_key_problem(const std::string& name, const std::string& value);

// The arguments, environment and env file of `env` for instance `instance`
// (named in the refusal log lines).
InstanceEnv instance_env(const std::string& instance, const std::map<std::string, std::string>& env,
                         RequestKeys request_keys = RequestKeys::refused);

}  // namespace tarn
