// Runs instance command steps in forked children, at most one child per
// (instance, command kind), and collects their results through pipes.
//
// Owned by the daemon object, used by the instance diff on the main thread.
#pragma once

namespace tarn {

class ContainerAsyncMgr {
 public:
  ContainerAsyncMgr() = default;
  ContainerAsyncMgr(const ContainerAsyncMgr&) = delete;
  ContainerAsyncMgr& operator=(const ContainerAsyncMgr&) = delete;
};

}  // namespace tarn
