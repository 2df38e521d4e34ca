// Instance records as update_rsync receives them: a current one as docker
// lists it (writable path, VM label) and a target carrying SSH key text; and
// key lines to give them.
#pragma once

#include <string>

#include "instances/records.h"

namespace creat_test {

// Two well-formed ed25519 public key lines.
inline const std::string kEd1 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINUbE38KuQTC0Rt1dA6HqIUc7jZC/L1kWLT9KPMWjwEQ a@h";
inline const std::string kEd2 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHo53k093/ZjFfInweZqhPb6G0/mkAJwlRvfkiwyYdiz b@h";

// The part of a key line before its comment.
inline std::string key_part(const std::string& line) { return line.substr(0, line.find(' ', line.find(' ') + 1)); }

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
