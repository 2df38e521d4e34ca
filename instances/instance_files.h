// Files put into an instance by one "docker cp - NAME:/" that reads a tar
// archive made here. The archive sets each file's mode and owner (root), and
// docker cp keeps both, so a private file is private from its first byte: no
// "docker exec chmod" afterwards, which cannot run in a created container
// anyway. The contents never touch the host's disk or a command line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tarn {

struct InstanceFile {
  std::string path;  // absolute, inside the instance: "/etc/forward_key"
  std::string content;
  unsigned mode = 0600;
};

// `files` with `more` added; an entry of `more` replaces an earlier one of
// the same path in place.
std::vector<InstanceFile> merged_files(std::vector<InstanceFile> files, const std::vector<InstanceFile>& more);

// A ustar archive of `files` in order, each a regular file owned by 0:0 with
// its mode and the current time. Throws std::invalid_argument for a path that
// is not absolute, holds an empty, "." or ".." component, a character outside
// [A-Za-z0-9._/-], or is longer than 100 characters without its leading "/".
std::string tar_archive(const std::vector<InstanceFile>& files);

// Copies `files` into the instance `name` with one docker cp, bounded by
// `bound`. False, with a log line naming the instance, when the name fails
// is_instance_name (nothing runs), a path is refused, or docker cp fails.
bool copy_into_instance(const std::string& name, const std::vector<InstanceFile>& files,
                        std::chrono::milliseconds bound = std::chrono::seconds(120));

}  // namespace tarn
