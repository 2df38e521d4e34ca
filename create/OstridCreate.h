// The creation context: what the creation and start steps need of the daemon,
// copied into the forked child of each Create or Start task, and the retry
// arithmetic that every failed step of those children shares.
//
// A record is built by the instance diff for one pass and holds nothing that
// changes; copies may run in any number of children at once. Both function
// members must be set: calling an empty one throws std::bad_function_call.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "create/instance_env.h"
#include "create/secrets.h"
#include "instances/CFailure.h"
#include "instances/ContainerResult.h"
#include "instances/instance_files.h"
#include "instances/ports.h"
#include "instances/records.h"
#include "instances/stream.h"

namespace tarn {

class Device_smi;
class DockerContext;
struct CreateShare;
struct Resources;

// The output stream of one instance, by name (the daemon's get_stream_f).
using stream_factory_f = std::function<stream_f(std::string name)>;
// A JSON request to the web API (the daemon's send_to_webserver): method,
// body, path; true when the request succeeded.
using web_request_f =
    std::function<bool(std::string method, const nlohmann::json& body, std::string path)>;

class OstridCreate {
 public:
  OstridCreate(std::map<std::string, std::string> conf, std::string machine_api_key,
               std::shared_ptr<Device_smi> gpu, stream_factory_f stream_factory,
               web_request_f web_request, std::string diag_dir);
  OstridCreate(const OstridCreate& other);
  // The configuration and the web request are copied, the rest moved, so a
  // moved-from record can still report failures.
  OstridCreate(OstridCreate&& other);
  ~OstridCreate() = default;

  // The failure result of a step. A failure of the same kind as prev's
  // continues its schedule (one retry less, not below 0; delay times
  // multiplier); any other prev starts one at (retries, delay). When no retry
  // is left, the message goes to the instance's output stream and a failure
  // report is posted to the web API.
  ContainerResult fail_next_(std::string name, std::string message, ContainerResult prev,
                             CFailureType kind, bool should_vm_deverify, unsigned short retries,
                             double delay, double multiplier) const;

  // Shows the owner the last image-pull error ("pull access denied",
  // "InvalidBaseImagePlatform") found in the end of the instance's output log
  // (at most kInstanceLogTailBytes of it). A name that is not an instance
  // name is not read.
  void write_client_error(Container c) const;

  // Whether instance c may start now (GPUs ready; for containers every bind
  // source still one no instance can redirect; for VMs free memory and no
  // host mount): done, or a CStartFailure of 20 retries, 5 s, factor 1.1.
  // `get_stream` gives the output stream of an instance by name.
  ContainerResult pre_start_check(ContainerResult prev, const Container& c,
                                  std::function<stream_f(std::string)> get_stream) const;

  // True when the instance is not mounted on the host (or there is nothing
  // to check); with try_unmount a mount is unmounted once first.
  bool is_unmounted(const Container& c, bool try_unmount) const;

  // diagnostic directory + "/" + file.
  std::string diagnostic_path(const std::string& file) const;

  // --- Creation (create/Create.cpp and the variants beside it). Everything
  // runs in the forked child of a Create task; none of these throws.

  // Turns one target instance into a container or a VM runner container:
  // state 0 when created, state 1 with the start time when docker already
  // has an instance of that name, else the failure schedule.
  ContainerResult Create(ContainerResult prev, Container c, const Resources& r, std::string web_base) const;

  using SecretsFetchData = ::tarn::SecretsFetchData;
  using SecretsFetchError = ::tarn::SecretsFetchError;
  // The instance's secrets from the web API (create/secrets.h).
  std::variant<SecretsFetchData, SecretsFetchError> fetch_instance_secrets_(
      const Container& c, std::function<bool(const std::string&, double)> stream, std::string web_base) const;

  // The whole "docker create" command of an instance container (its
  // environment values beside the argument list, create/instance_env.h), or a
  // CCreateFailure and no command. The caller holds the host port lock, under
  // which the host ports and the directories under the mount root that
  // docker's listing shows taken are claimed.
  std::pair<ContainerResult, DockerCall> docker_create_(
      ContainerResult prev, DockerContext& ctx, const Container& c, const Resources& r,
      std::map<std::string, std::string> env, double frac, int shm_base, int reservation_mb, int memory_mb,
      const std::vector<int>& gpu_idxs) const;

  // Run type "args": login, pull, create from the image itself.
  ContainerResult docker_create_simple(ContainerResult prev, Container c, const Resources& r, double ctime,
                                       std::map<std::string, std::string> env, double frac, int shm_base,
                                       int reservation_mb, int memory_mb, const std::vector<int>& gpu_idxs) const;

  // Run types "ssh" and "jupyter": the derived image with the setup layer,
  // then /.launch and the forwarding files pushed into the new container.
  ContainerResult docker_create_injection(ContainerResult prev, Container c, const Resources& r,
                                          const std::string& gen_imgn, double ctime,
                                          std::map<std::string, std::string> env, double frac, int shm_base,
                                          int reservation_mb, int memory_mb, const std::vector<int>& gpu_idxs) const;

  // The VM runner container of a VM instance.
  ContainerResult docker_create_vm(ContainerResult prev, Container c, const Resources& r, double ctime,
                                   std::map<std::string, std::string> env, double frac, double mem_mb,
                                   const std::vector<int>& gpu_idxs) const;

  // MD5(SSH key text) + MD5(name), 64 hexadecimal characters; "" on failure.
  std::string get_api_key(const Container& c) const;

  // Puts a non-empty onstart_init into the instance as /root/onstart.sh
  // (0600, one docker cp of an archive made in memory, bounded to 120 s;
  // the result is not looked at).
  void copy_onstart(const Container& c) const;

  // The instance's output log, as the stream factory writes it: under the
  // configuration's install path (the daemon's working directory, with its
  // trailing "/"), or relative to the process's working directory when that
  // is empty. Only for checked instance names.
  std::string instance_log_path(const std::string& name) const;

  // Host ports for c's port requests (create/ports.cpp): the given tcp and
  // udp requests and the run type's, then at most `max_image_ports` of the
  // image's exposed ports, drawn from the container part of r's host range,
  // avoiding ports of instances that share a GPU with c and, in any case, of
  // the instances that are to run, as r's current list holds them. Writes
  // TARN_TCP_PORT_<p> / TARN_UDP_PORT_<p> into env. The caller holds
  // host_port_lock until its docker create has ended and passes the listing
  // it took under that lock (with_current), so creations running side by
  // side see each other's ports. A needed port left without a host port (no
  // usable range, or a full one) throws std::runtime_error naming it.
  std::pair<portmap_t, portmap_t> get_port_args_(const Container& c, const Resources& r, env_map_t& env,
                                                 portreqlist_t tcp, portreqlist_t udp) const;
  // The same as docker "-p HOST:CONTAINER/PROTO" arguments; never throws.
  std::vector<std::string> get_port_args(const Container& c, const Resources& r, env_map_t& env,
                                         portreqlist_t tcp, portreqlist_t udp) const;
  // For a VM runner: (label arguments, runner arguments "--tcp=H-:C" then
  // "--udp=H-:C"). Udp ports never reuse a tcp host port, since docker keeps
  // one value per label key. Throws on failure.
  std::pair<std::vector<std::string>, std::vector<std::string>> get_vm_port_args(
      const Container& c, const Resources& r, env_map_t& env, portreqlist_t tcp, portreqlist_t udp) const;

  // Pulls c's image and builds the derived image of the setup layer
  // (create/docker_build.cpp), every step within the limits of `share` as
  // the instance gets them (create/setup_build.h). State 0 when built, else
  // the CBuildFailure result of fail_next_, whose reason also goes to stream.
  // *image_id (when given) gets the derived image's id as the build's last
  // commit or its reuse check gave it: the instance is created from that.
  ContainerResult docker_build(ContainerResult prev, const DockerContext& ctx, const Container& c,
                               const CreateShare& share, std::function<bool(const std::string&, double)>& stream,
                               std::string* image_id = nullptr) const;

  const std::map<std::string, std::string> conf_;
  std::string machine_api_key_;
  std::shared_ptr<Device_smi> gpu_;
  stream_factory_f get_stream_f_;
  const web_request_f send_to_webserver_;
  std::string diag_dir_;
};

// What a creation may use, filled in place by the instance diff. The lists
// are the diff's own and must outlive the record.
struct Resources {
  int cpus_ = 0;
  uint64_t memory_ = 0;  // bytes of RAM of the host
  int gpus_ = 0;
  const std::vector<Container>* cur_conts_ = nullptr;
  const std::vector<Container>* targ_conts_ = nullptr;
  int port_first_ = -1;
  int port_last_ = -1;

  // The part of the host range instances get: (first, max(last - 2, first)),
  // the two highest ports being kept for the host (create/ports.cpp).
  std::pair<int, int> container_port_range() const;
};

// /root/onstart.sh (0600) holding c's onstart_init; none when it is empty.
std::vector<InstanceFile> onstart_files(const Container& c);

// True when the record carries the label "tarn.vm.is_vm" with the value "y":
// the rule of the instance list.
bool is_vm(const Container& c);

}  // namespace tarn
