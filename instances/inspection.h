// Docker's inspection of what a listing named (containers or images), each
// object's trouble its own.
//
// Ids go to docker `n` at a time, and no run's output is kept past
// kInspectRunBytes. What a batch run cannot answer in full is asked again id
// by id, so that only the ids at fault fail: an id docker does not answer
// for, or one whose inspection passes the bound (a renter's image can carry
// any amount of labels or environment) and is then read once more through a
// template of the fields the daemon reads. A batch run that outlived its time
// is asked again id by id as well, but once two runs of one id have outlived
// it in a call, the ids still to be asked alone fail for that call without a
// run of their own and go back to the batches (a stuck engine costs a bound
// per batch and two, not one per id).
//
// A memo, kept by the caller from one listing to the next, remembers which
// ids need more than a batch run, so the next call asks them that way at
// once (those that failed alone first, then the batches, then those read
// through their fields); its entries go with the ids that leave the listing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "instances/docker_query.h"

namespace tarn {

enum class InspectKind { container, image };

// Most bytes of docker's output one inspect run keeps: an instance or image
// takes some KiB, ten a few dozen; one past this is read through the template
// of the fields the daemon reads, and one whose fields pass it fails alone.
inline constexpr size_t kInspectRunBytes = size_t{4} << 20;

// What one call learnt: the objects docker answered with (whole, or the
// template's fields for one too large to read whole), and the ids (as given)
// whose own inspection failed. An id that vanished since it was listed is in
// neither.
struct Inspected {
  nlohmann::json objects = nlohmann::json::array();
  std::vector<std::string> failed;
};

// How the next call asks for an id; see the file comment.
class InspectMemo {
 public:
  enum class Ask { batch, alone, fields };
  Ask ask(const std::string& id) const;
  void note(const std::string& id, Ask how);
  // Forgets the ids that are not listed any more.
  void keep_only(const std::vector<std::string>& listed);
  size_t size() const { return ids_.size(); }

 private:
  std::map<std::string, Ask> ids_;
};

// Inspects `ids` (empty ones skipped), `n` per batch run. `batch_f` (may be
// empty) is called after each batch that ran. `run` replaces docker's runner
// (empty: the bounded runner with kInspectRunBytes); `memo` may be null.
Inspected inspect_each(const std::vector<std::string>& ids, InspectKind kind, int n,
                       const std::function<void()>& batch_f, const ArgvRunner& run = {},
                       InspectMemo* memo = nullptr);

// The argument vector of the run that reads only the fields the daemon uses
// of one object of `kind`: docker prints one JSON object in the shape of its
// inspect output, with the labels and environment entries the daemon reads
// (a label value past kMaxDaemonLabelValue left out) and nothing else of them.
std::vector<std::string> inspect_fields_argv(InspectKind kind, const std::string& id);

// inspect_each merged into one compact JSON array ("[]" when none), without
// a memo. *ok (when given) becomes false when an id failed; its object is
// missing, the others are there.
std::string docker_inspect_batched(const std::vector<std::string>& ids, int n,
                                   const std::function<void()>& batch_f, bool* ok = nullptr,
                                   const ArgvRunner& run = {}, InspectKind kind = InspectKind::container);

// The same as the parsed array itself, for a caller that reads the objects.
nlohmann::json docker_inspect_batched_array(const std::vector<std::string>& ids, int n,
                                            const std::function<void()>& batch_f, bool* ok = nullptr,
                                            const ArgvRunner& run = {},
                                            InspectKind kind = InspectKind::container);

// The compact text of inspect objects as docker_inspect_batched gives it
// ("[]" when none).
std::string inspect_text_of(const nlohmann::json& objects);

// `id` without docker's "sha256:" prefix.
std::string without_sha256(const std::string& id);
// Lower-case hexadecimal digits only, at least one: a docker id or a prefix
// of one.
bool is_docker_id(const std::string& s);

// Whether inspect object `obj` is the one docker found for `id` (a short or
// full id, with or without "sha256:", or a name).
bool object_matches(const nlohmann::json& obj, const std::string& id);

// Ids of the local images, each once ("docker images -q" prints an image once
// per tag, and empty lines are dropped); no value when docker did not
// answer. A line that is no docker id is skipped with a warning.
std::optional<std::vector<std::string>> list_image_ids(const ArgvRunner& run = {});

// The host's images as docker inspects them now, through `memo`: an image
// whose own inspection failed keeps its object of `last_text` (the last image
// inspect text), or is left out when that has none. No value when docker did
// not list the images.
std::optional<nlohmann::json> inspect_local_images(const std::string& last_text, InspectMemo& memo,
                                                   const std::function<void()>& batch_f,
                                                   const ArgvRunner& run = {});

}  // namespace tarn
