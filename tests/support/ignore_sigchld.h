// The daemon's SIGCHLD disposition for the holder's lifetime: ignored, so the
// kernel reaps every child and waitpid never collects a status.
#pragma once

#include <signal.h>

namespace rig {

class IgnoreSigchld {
 public:
  IgnoreSigchld() { old_ = ::signal(SIGCHLD, SIG_IGN); }
  ~IgnoreSigchld() { ::signal(SIGCHLD, old_); }
  IgnoreSigchld(const IgnoreSigchld&) = delete;
  IgnoreSigchld& operator=(const IgnoreSigchld&) = delete;

 private:
  sighandler_t old_;
};

}  // namespace rig
