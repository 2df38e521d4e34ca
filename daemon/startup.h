// Start-up of the program `ostrid`: the configuration map from the file and
// the command line, the logs, the daemon object, the docker check, the
// script updater, the first connection and the main loop.
//
// The state root (/var/lib/tarnix_ostrid: ostrid.cfg, trust bundle, port
// range, updater script) can be moved with the environment variable
// OSTRID_STATE_ROOT, so a test or a local run keeps its files elsewhere.
// Runs on the main thread, once per process.
#pragma once

#include <string>

#include "daemon/Ostrid.h"

namespace tarn {

inline constexpr const char* kStateRootEnv = "OSTRID_STATE_ROOT";
inline constexpr const char* kDefaultStateRoot = "/var/lib/tarnix_ostrid";
// Base address of the public object store, unless `object_store_url` names one.
inline constexpr const char* kDefaultObjectStore = "https://objects.tarnix.net";

// The state root: OSTRID_STATE_ROOT when it is an absolute path without a
// trailing "/", else the default.
std::string state_root_from_env();

// `installpath` from the output of "pwd": the output less its last character
// (the newline), followed by "/".
std::string installpath_from_pwd(const std::string& pwd_output);

// `docker_drive` from the output of df: every newline removed.
std::string docker_drive_from_df(const std::string& df_output);

// The configuration map of start-up: the file (missing: empty), then
// installpath and docker_drive, then the command-line arguments over it.
conf_t start_config(const std::string& cfg_path, const std::string& installpath, const std::string& docker_drive,
                    int argc, const char* const* argv);

// Turns on the rotating file logs when `rlogfile` or `rloglevel` is given.
// `rloglevel` without a file name logs an error and keeps the console log.
// Throws when the file logs cannot be opened.
void setup_file_logs(const conf_t& conf);

// The object store's base address: `object_store_url` when it is a plain
// https address (printable, no shell or quote characters), else the default
// (with an error line when a bad value was given).
std::string object_store_base(const conf_t& conf);

// The shell command of the script updater: downloads update_scripts.sh over
// https (certificates checked, time-bounded) to a temporary name under the
// state root, and only a download that succeeded and is not empty is moved
// into place, made executable and run, in a transient systemd scope.
std::string updater_command(const std::string& object_store, const std::string& state_root);

// The line of main's self-test of `split` on the message delimiter.
std::string split_selftest_line();

// The start-up routine; returns the docker check's status when docker does
// not answer, else what the main loop returns. Exceptions pass to main.
int ostrid_main_(int argc, char** argv);

}  // namespace tarn
