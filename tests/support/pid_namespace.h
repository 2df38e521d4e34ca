// Runs test code as pid 1 of a private pid namespace, where the number the
// next process gets can be chosen: a stand-in for a number that passed to
// another process after the one meant had ended.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace rig {

// Runs `body` as pid 1 of a new pid namespace with a /proc of its own (in a
// mount namespace of its own, so the host's /proc stays); what it writes to
// the descriptor it is given comes back. Nothing when the namespaces cannot
// be made. Every process of the namespace ends with it.
std::optional<std::string> in_pid_namespace(const std::function<void(int out)>& body);

// In such a namespace: the next process made gets `pid` if it is free.
void offer_number(pid_t pid);

}  // namespace rig
