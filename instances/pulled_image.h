// What a pull fetched, by its id: the digest the pull printed and the id of
// the image its reference names right after it. Whoever runs an image that a
// name could give it (a creation, the host's own tests) runs this id, never
// the name again. Pure of the daemon; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "instances/OstridList.h"

namespace tarn {

// The digest of the last "Digest: sha256:<hex>" line of a pull's output, or
// "".
std::string pull_digest(const std::string& pull_output);

// The id ("sha256:" + 64 hex) of the image `ref` names now, read with one
// "docker image inspect" (`docker`: the program and its options, as
// {"docker"} or {"docker", "--config=DIR"}), or nothing (the reason in
// *why). With the pull's digest given, the image must be the one the pull
// fetched (one of its repository digests is that digest): a tag moved to
// another image after the pull is refused instead of deciding what runs.
// `run` runs docker (run_docker_query when empty).
std::optional<std::string> pulled_image_id(const std::vector<std::string>& docker, const std::string& ref,
                                           const std::string& digest, std::string* why, const ArgvRunner& run = {});

}  // namespace tarn
