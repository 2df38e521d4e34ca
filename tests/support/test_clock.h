// A clock that a test sets and advances by hand, installed as the clock of
// the instance steps, the command manager and the creation context for the
// holder's lifetime. Children forked meanwhile keep the time they saw at
// the fork (their copy of the value).
#pragma once

#include "instances/lifecycle.h"

namespace rig {

class TestClock {
 public:
  explicit TestClock(double start) {
    now_() = start;
    tarn::set_clock([] { return now_(); });
  }
  ~TestClock() { tarn::set_clock({}); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void set(double t) const { now_() = t; }
  void advance(double seconds) const { now_() += seconds; }
  double now() const { return now_(); }

 private:
  static double& now_() {
    static double t = 0;
    return t;
  }
};

}  // namespace rig
