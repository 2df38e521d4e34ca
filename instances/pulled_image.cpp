/*
 * Resolves the image a pull fetched. pull_digest takes the digest from the pull's output, and
 * pulled_image_id asks docker image inspect for the image the reference now names. That image's id
 * is accepted only when one of its repo digests ends with "@" plus the digest.
 */
#include "instances/pulled_image.h"

#include <exception>

#include "foundation/json_limited.h"
#include "foundation/strutil.h"
#include "instances/records.h"

namespace tarn {

// The last "Digest: " line whose text, with trailing CR and blanks trimmed, passes
// is_full_image_id wins; with no such line the result is empty.
std::string pull_digest(const std::string& out) {
  static const std::string mark = "Digest: ";
  std::string found;
  for (const auto& line : split(out, "\n")) {
    if (line.compare(0, mark.size(), mark) != 0) continue;
    std::string d = line.substr(mark.size());
    while (!d.empty() && (d.back() == '\r' || d.back() == ' ')) d.pop_back();
    if (is_full_image_id(d)) found = d;
  }
  return found;
}

// The format string prints the id and the repo digests as one JSON object, parsed with a depth
// limit of 4. A non-zero exit, a missing field or bad JSON ends in nullopt, with the reason stored
// in why when why is given. An empty digest skips the repo-digest check.
std::optional<std::string> pulled_image_id(const std::vector<std::string>& docker, const std::string& ref,
                                           const std::string& digest, std::string* why, const ArgvRunner& run) {
  auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return std::nullopt;
  };
  std::vector<std::string> argv = docker;
  argv.insert(argv.end(),
              {"image", "inspect", "--format", "{\"id\":{{json .Id}},\"digests\":{{json .RepoDigests}}}", ref});
  ExecOut r = run ? run(argv) : run_docker_query(argv);
  if (r.status != 0) return fail("docker image inspect " + ref + " failed: " + escape_controls(r.err.substr(0, 200)));
  try {
    const json j = parse_json_limited(r.out, 4);
    const std::string id = j.at("id").get<std::string>();
    if (!is_full_image_id(id)) return fail("docker gave no image id for " + ref);
    if (digest.empty()) return id;
    if (j.at("digests").is_array())
      for (const auto& d : j.at("digests"))
        if (d.is_string() && d.get<std::string>().ends_with("@" + digest)) return id;
    return fail(ref + " no longer names the image its pull fetched (" + digest + ")");
  } catch (const std::exception& e) {
    return fail("docker image inspect " + ref + " gave no id: " + std::string(e.what()).substr(0, 200));
  }
}

}  // namespace tarn
