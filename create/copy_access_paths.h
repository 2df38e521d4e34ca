// The names copy access gives its files, shared by what writes them
// (rsync.cpp), the session script that runs on them and the rewrite that
// ends sessions (copy_sessions.cpp). D is the data directory with a trailing
// slash, ID a key's id.
#pragma once

#include <string>

namespace tarn::copy_access {

// Below D: the session slots (ID.N, C.<n>.N, host.N), and the gate a
// rewrite closes while it ends sessions and replaces the files: the
// turnstile a session passes to take the gate (shared), which a rewrite
// holds so that no new session takes it meanwhile, and the gate itself,
// which the rewrite takes whole once the sessions that are starting have
// let it go.
inline constexpr const char* kSessionsDir = "copy_sessions";
inline constexpr const char* kTurnstile = "turnstile";
inline constexpr const char* kGate = "gate";
inline constexpr const char* kHostSlots = "host";
// Inside the sandbox: every module's log file, a pipe of the connection
// whose reader outside appends rsync's lines to the instance's log.
inline constexpr const char* kLogPipe = "/run/copy-log";

inline std::string with_slash(std::string d) {
  if (d.empty() || d.back() != '/') d += '/';
  return d;
}

// The configuration of a key is named after the last instance carrying it.
inline std::string conf_file(const std::string& key_id, const std::string& last_carrier) {
  return key_id + "_" + last_carrier + "_rsync.conf";
}
// The forced command of a key on one instance: it runs the key's session
// script, and its presence says the instance is served with the key.
inline std::string stub_file(const std::string& key_id, const std::string& instance) {
  return key_id + "_" + instance + "_bwrap.sh";
}
// What every session of a key runs.
inline std::string session_file(const std::string& key_id) { return key_id + "_session.sh"; }

}  // namespace tarn::copy_access
