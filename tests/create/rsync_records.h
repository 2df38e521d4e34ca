// Instance records as update_rsync receives them: a current one as docker
// lists it (writable path, VM label) and a target carrying SSH key text.
#pragma once

#include <string>

#include "instances/records.h"

namespace creat_test {

inline tarn::Container current_record(const std::string& name, const std::string& writable, bool vm = false) {
  tarn::Container c;
  c.name_ = name;
  c.writeable_path_ = writable;
  if (vm) c.labels_["tarn.vm.is_vm"] = "y";
  return c;
}

inline tarn::Container target_record(const std::string& name, const std::string& keys) {
  tarn::Container c;
  c.name_ = name;
  c.SSHpubkey_ = keys;
  return c;
}

}  // namespace creat_test
