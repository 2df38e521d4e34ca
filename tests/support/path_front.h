// Puts a directory in front of PATH for the life of the object, so the
// programs the code under test runs by name are found there first.
#pragma once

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

}  // namespace rig
