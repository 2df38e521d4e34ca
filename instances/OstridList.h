// The instances docker holds now, read from docker's listing and inspection.
//
// A list object belongs to one thread at a time. The process-wide caches
// behind it (writable paths from containerd, image labels) are shared by every
// list and guarded, because the VM GPU layer's report worker builds lists
// while the main thread refreshes the daemon's.
//
// A listing that fails (docker does not answer, its output does not parse) is
// a failure, not an empty host: List returns false and the list keeps the
// records and inspect text of its last good refresh.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "instances/records.h"

namespace tarn {

// One program run as an argument vector: exit code (-1 when none could be
// had, 124 on time-out), standard output and, apart, standard error.
struct ExecOut {
  int status = -1;
  std::string out;
  std::string err;
};
using ArgvRunner = std::function<ExecOut(const std::vector<std::string>& argv)>;

// The runner behind docker and ctr queries: no shell, a time bound, the real
// exit status even where SIGCHLD is ignored.
ExecOut run_docker_query(const std::vector<std::string>& argv);
// The same runner with a bound of the caller's: past it the program's whole
// process group ends and the status is 124. `env` is set over the caller's
// environment in the program alone; `input` is written to its standard input
// (/dev/null when empty), then closed. Neither the arguments, the environment
// nor the input are logged.
ExecOut run_argv_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
                         const std::map<std::string, std::string>& env = {}, const std::string& input = {});

// Docker inspect of `ids`, `n` ids per run, merged into one compact JSON array
// ("[]" when none). `batch_f` (may be empty) is called after every batch that
// ran. An id that vanished since it was listed is left out without harming
// its batch. A batch that docker could not answer is dropped with a warning;
// *ok (when given) then becomes false, so the caller can keep what it had.
std::string docker_inspect_batched(const std::vector<std::string>& ids, int n,
                                   const std::function<void()>& batch_f, bool* ok = nullptr,
                                   const ArgvRunner& run = {});

// The compact text of inspect objects as docker_inspect_batched gives it
// ("[]" when none).
std::string inspect_text_of(const nlohmann::json& objects);

// The same as the parsed array itself, for a caller that reads the objects.
nlohmann::json docker_inspect_batched_array(const std::vector<std::string>& ids, int n,
                                            const std::function<void()>& batch_f, bool* ok = nullptr,
                                            const ArgvRunner& run = {});

// Ids of the local images, each once ("docker images -q" prints an image once
// per tag, and empty lines are dropped); no value when docker did not
// answer. A line that is no docker id is skipped with a warning.
std::optional<std::vector<std::string>> list_image_ids(const ArgvRunner& run = {});

// Labels that mark a VM runner. The daemon sets them on the runners it
// creates; a renter's image may carry them too, and must not make its
// container pass for a VM.
bool is_vm_runner_label(const std::string& key);

// Labels the daemon sets and reads back as its own: the VM-runner labels and
// the creation label (kCreationLabel).
bool is_daemon_label(const std::string& key);

// `container` without the daemon's labels (is_daemon_label) that came from
// the image: those whose value equals the image's own label of the same key.
// With the image's labels unknown (null), every daemon label is dropped.
// Other labels stay.
std::map<std::string, std::string> daemon_labels(
    const std::map<std::string, std::string>& container,
    const std::map<std::string, std::string>* image);

// c.labels_ = daemon_labels(c.labels_, image); with the image's labels
// unknown, a creation label the container carries is kept apart in
// c.unchecked_creation_label_ (whose it is cannot be told).
void apply_daemon_labels(Container& c, const std::map<std::string, std::string>* image);

class OstridList {
 public:
  // Lists the instances through docker at once. `run` replaces the docker
  // runner (tests); empty means run_docker_query.
  explicit OstridList(ArgvRunner run = {});

  std::vector<Container> conts;
  std::string inspect_text;
  // Whether the listing made at construction succeeded (List's answer).
  bool listed = false;

  // Refreshes from the given inspect text, or from docker when null. True on
  // success; false leaves conts and inspect_text as they were.
  bool List(const std::string* text = nullptr);
  // The same from docker's inspect objects already parsed (a docker inspect
  // array), for a caller that has them: no text made of them to be parsed
  // again.
  bool ListObjects(json inspect);

  // Replaces `list` with the records of `inspect` (a docker inspect array),
  // carrying the SSH keys over by name, and keeps in *accepted (when given)
  // the inspect objects that became records. False, with `list` unchanged,
  // when an object cannot be read.
  bool assign_conts(std::vector<Container>& list, const json& inspect, json* accepted = nullptr);

  // Reads the instance's authorized_keys into SSHpubkey_ while it is
  // "unknown". The file lies in the renter's writable layer: no symbolic link
  // is followed, only a regular file of bounded size is read, and an unknown
  // writable path leaves the key "unknown".
  void read_state(Container& c);

  // The docker runner the listing uses (empty: run_docker_query), for the
  // pass's other looks at the containers it listed.
  const ArgvRunner& runner() const { return run_; }

  // Host path of the container's writable layer, "" when none is found.
  static std::string get_container_writeable_path(const json& inspect_obj,
                                                  const ArgvRunner& run = {});

  // Drops the daemon's labels of `c` that its image carries (daemon_labels),
  // looking the image ("Image" of the inspect object) up in the image-label
  // cache that List fills. For the instance-list report, after List.
  static void keep_daemon_labels(Container& c, const json& inspect_obj);

  // Ids of the instances docker holds: the first word of every line of
  // "docker container ls -a" that names a C.<n> instance, in docker's order.
  // No value when docker did not answer; a matching line without a container
  // id is skipped with a warning. Log lines start with `who`; *listing_bytes
  // (when given) gets the length of docker's output.
  static std::optional<std::vector<std::string>> list_instance_ids(const char* who, const ArgvRunner& run = {},
                                                                   size_t* listing_bytes = nullptr);

  static bool is_vm(const Container& c);
  int count_vm_gpus() const;
  std::vector<Container> cur_running() const;
  std::vector<Container> cur_vm_running() const;

  // The instance-list report; defined with the report.
  json conList2();

  // Most authorized_keys bytes read_state takes; a larger file reads as "".
  static constexpr size_t max_key_file = 64 * 1024;

 private:
  bool learn_image_labels_(const json& inspect);
  // List, also handing the accepted inspect objects (what inspect_text
  // holds) to a caller that reads them, instead of it parsing the text again.
  bool list_(const std::string* text, json* accepted_out, json* given = nullptr);
  // assign_conts, giving the indexes of the accepted objects in `inspect`.
  bool assign_(std::vector<Container>& list, const json& inspect, std::vector<size_t>& kept);

  ArgvRunner run_;
};

}  // namespace tarn
