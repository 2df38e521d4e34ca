// The instances docker holds now, read from docker's listing and inspection.
//
// A list object belongs to one thread at a time. The process-wide caches
// behind it (writable paths from containerd, image labels) are shared by every
// list and guarded, because the VM GPU layer's report worker builds lists
// while the main thread refreshes the daemon's.
//
// A listing that fails (docker does not answer, its output does not parse) is
// a failure, not an empty host: List returns false and the list keeps the
// records and inspect text of its last good refresh. An instance docker lists
// but cannot inspect (too slow, refused; one too large to read whole is read
// through the fields the daemon uses) fails alone: it keeps its last record,
// or has one of what the listing says (name and id), marked
// inspection_failed_; every other instance is read as usual.
//
// What the list keeps of images (the labels cache) follows its last good
// listing: only the labels the daemon reads, of images listed instances use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "instances/docker_query.h"
#include "instances/inspection.h"
#include "instances/records.h"

namespace tarn {

// Labels that mark a VM runner: these keys and those that begin with
// kVmPortLabelPrefix. The daemon sets them on the runners it creates; a
// renter's image may carry them too, and must not make its container pass
// for a VM.
inline constexpr std::string_view kVmRunnerLabelKeys[] = {"tarn.vm.is_vm", "tarn.vm.wait_ssh",
                                                          "tarn.vm.memory_reservation"};
inline constexpr std::string_view kVmPortLabelPrefix = "ostrid.vm.port.";
bool is_vm_runner_label(const std::string& key);

// Longest value of a label the daemon sets (a flag, a number, a port, a
// creation's "<pid>:<ticks>:<boot id>", an image reference): a longer value
// under one of its keys can only be the image's.
inline constexpr size_t kMaxDaemonLabelValue = 4096;

// The environment entries of a listed instance that the daemon reads (the
// GPU layers' device lists). An instance read through the fields the daemon
// uses has only these in its record's environment.
inline constexpr std::string_view kListedEnvNames[] = {"NVIDIA_VISIBLE_DEVICES", "TARN_DEVICE_IDXS"};

// Labels the daemon sets and reads back as its own: the VM-runner labels and
// the creation label (kCreationLabel).
bool is_daemon_label(const std::string& key);

// `container` without the daemon's labels (is_daemon_label) that came from
// the image: those whose value equals the image's own label of the same key,
// and those longer than kMaxDaemonLabelValue. With the image's labels
// unknown (null), every daemon label is dropped. Other labels stay.
std::map<std::string, std::string> daemon_labels(
    const std::map<std::string, std::string>& container,
    const std::map<std::string, std::string>* image);

// c.labels_ = daemon_labels(c.labels_, image); with the image's labels
// unknown, a creation label the container carries (of a daemon label's
// length) is kept apart in c.unchecked_creation_label_ (whose it is cannot
// be told).
void apply_daemon_labels(Container& c, const std::map<std::string, std::string>* image);

class OstridList {
 public:
  // Lists the instances through docker at once. `run` replaces the docker
  // runner (tests); empty means run_docker_query.
  explicit OstridList(ArgvRunner run = {});
  // The same, an instance that fails alone keeping its record of `last` (a
  // listing of the caller's).
  OstridList(ArgvRunner run, std::vector<Container> last);

  std::vector<Container> conts;
  std::string inspect_text;
  // Whether the listing made at construction succeeded (List's answer).
  bool listed = false;

  // Refreshes from the given inspect text, or from docker when null. True on
  // success (instances that failed alone included); false leaves conts and
  // inspect_text as they were.
  bool List(const std::string* text = nullptr);
  // List from docker, calling `batch_f` after every inspect batch.
  bool ListWith(const std::function<void()>& batch_f);

  // Whether the image of every listed instance is known: not while an
  // instance that docker could not inspect has no earlier record.
  bool images_known() const;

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

  // The image-label cache: per image id (without "sha256:"), the labels the
  // daemon reads of it (is_daemon_label), for the images that the instances
  // of the last good listing (of any list) use. A copy, for tests.
  static std::map<std::string, std::map<std::string, std::string>> image_label_cache();

  // One instance line of "docker container ls -a": its full id and its
  // instance name ("" when the line matched the instance expression but no
  // name of it is an instance name).
  struct Listed {
    std::string id;
    std::string name;
  };
  // The instances docker holds: every line of "docker container ls -a" that
  // names a C.<n> instance, in docker's order. No value when docker did not
  // answer; a matching line without a container id is skipped with a
  // warning. Log lines start with `who`; *listing_bytes (when given) gets the
  // length of docker's output.
  static std::optional<std::vector<Listed>> list_instances(const char* who, const ArgvRunner& run = {},
                                                           size_t* listing_bytes = nullptr);
  // Their ids alone.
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
  // Caches the daemon's labels of the images of `inspect` not cached yet;
  // the ids (without "sha256:") of those whose inspection failed.
  std::set<std::string> learn_image_labels_(const json& inspect);
  // List, also handing the accepted inspect objects (what inspect_text
  // holds, in the order of conts) to a caller that reads them, instead of it
  // parsing the text again.
  bool list_(const std::string* text, json* accepted_out, const std::function<void()>& batch_f = {});
  // assign_conts, giving the indexes of the accepted objects in `inspect`,
  // and the ids of instances whose image is in `unread_images` (no record
  // read).
  bool assign_(std::vector<Container>& list, const json& inspect, std::vector<size_t>& kept,
               const std::set<std::string>& unread_images = {}, std::vector<std::string>* unread = nullptr);
  // Puts `records` (parallel to `objects`) in the listing's order, each
  // once, with a record marked inspection_failed_ for every listed id in
  // `failed`.
  void keep_unread_(const std::vector<Listed>& listing, const std::vector<std::string>& failed,
                    std::vector<Container>& records, json& objects) const;

  ArgvRunner run_;
  InspectMemo memo_;
};

}  // namespace tarn
