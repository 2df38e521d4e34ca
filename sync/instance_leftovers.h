// What an instance leaves on the host beside its container, removed once it
// is in neither list and its work has ended: the scratch and lock files of
// its steps, and the private directories of its creation attempts (which
// hold the renter's registry login).
//
// Called by the instance pass after the command manager has dropped the
// work of the instances in neither list. Only names that are instance names
// are looked at; everything else in the directories is left alone.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tarn {

struct InstanceFilePlaces {
  // start_lock_NAME, launch_script_NAME, forward_port_NAME and the
  // forwarding files forward_<what>_w_NAME.
  std::string diag_dir;
  // .NAME.unmount.lock.
  std::string data_dir;
  // NAME-<pid>-<8 hex>/, the creation attempts' docker configurations.
  std::string configs_dir;
};

// Removes the files and attempt directories of the instances not named in
// `keep`. An attempt directory whose process still runs stays (its creation
// has not ended yet). Returns the paths removed, each logged.
std::vector<std::string> remove_instance_leftovers(const InstanceFilePlaces& at, const std::set<std::string>& keep);

}  // namespace tarn
