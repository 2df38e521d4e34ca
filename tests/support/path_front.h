// Puts a directory in front of PATH for the life of the object, so the
// programs the code under test runs by name are found there first.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/rig.h"

namespace rig {

class PathFront {
 public:
  explicit PathFront(const std::string& dir)
      : path_("PATH", dir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {}

 private:
  ScopedEnv path_;
};

// A directory under `parent` whose "docker" is Debian's own 20.10 client, to
// put in front of PATH; "" when it could not be made.
inline std::string debian_client(const std::string& parent) {
  const std::string dir = parent + "/debian-client";
  if (::mkdir(dir.c_str(), 0755) != 0 || ::symlink("/usr/bin/docker", (dir + "/docker").c_str()) != 0) return "";
  return dir;
}

}  // namespace rig
