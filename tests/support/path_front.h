// Puts a directory in front of PATH for the life of the object, so the
// programs the code under test runs by name are found there first.
#pragma once

#include <cstdlib>
#include <string>

namespace rig {

class PathFront {
 public:
  explicit PathFront(const std::string& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathFront() { ::setenv("PATH", old_.c_str(), 1); }
  PathFront(const PathFront&) = delete;
  PathFront& operator=(const PathFront&) = delete;

 private:
  std::string old_;
};

}  // namespace rig
