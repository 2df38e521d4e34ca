// Keys of the value store (see store.h) that more than one part of the daemon
// reads or writes. A key is a directory name in the daemon's working directory,
// so a changed text here orphans what earlier runs stored.
#pragma once

namespace tarn::store_keys {

// GPU UUID -> index of the host's GPUs, as the GPU layer last saw them.
inline constexpr const char* kUuidIdxMapping = "uuid-idx-mapping";
// PCI bus ids of the host's GPUs, in index order.
inline constexpr const char* kPciBusIds = "pci_bus_ids";
// Names of the instances whose guests are up under libvirt.
inline constexpr const char* kLiveVms = "live_vms";

}  // namespace tarn::store_keys
