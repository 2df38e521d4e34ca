// The result of one instance command step. It crosses a pipe from the step's
// forked child to the daemon as its raw 32 bytes, so its layout is a wire
// format between two processes of the same build on the same machine:
//
//   0  int32   state (0 done, 1 pending, 2 failed)
//   4  -       padding
//   8  double  time (state 1)            | 8  CFailureResult (state 2):
//                                         |    8 type, 12 retries_left,
//                                         |   16 next_retry_time, 24 delay
//
// A record whose bytes are all zero is "done".
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "instances/CFailure.h"

namespace tarn {

struct ContainerResult {
  static constexpr int32_t DONE = 0;
  static constexpr int32_t PENDING = 1;
  static constexpr int32_t FAILED = 2;

  int32_t state = DONE;
  union {
    CFailureResult failure{};  // state FAILED
    double time;               // state PENDING: seconds since the epoch
  };

  static ContainerResult done() { return ContainerResult{}; }
  static ContainerResult pending(double t) {
    ContainerResult r;
    r.state = PENDING;
    r.time = t;
    return r;
  }
  static ContainerResult failed(const CFailureResult& f) {
    ContainerResult r;
    r.state = FAILED;
    r.failure = f;
    return r;
  }
};

static_assert(std::is_trivially_copyable_v<CFailureResult>);
static_assert(std::is_standard_layout_v<CFailureResult>);
static_assert(sizeof(CFailureType) == 4);
static_assert(sizeof(CFailureResult) == 24);
static_assert(offsetof(CFailureResult, type) == 0);
static_assert(offsetof(CFailureResult, retries_left) == 4);
static_assert(offsetof(CFailureResult, next_retry_time) == 8);
static_assert(offsetof(CFailureResult, delay) == 16);

static_assert(std::is_trivially_copyable_v<ContainerResult>);
static_assert(std::is_standard_layout_v<ContainerResult>);
static_assert(sizeof(ContainerResult) == 32);
static_assert(offsetof(ContainerResult, state) == 0);
static_assert(offsetof(ContainerResult, time) == 8);
static_assert(offsetof(ContainerResult, failure) == 8);
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

}  // namespace tarn
