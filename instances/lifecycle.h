// Docker commands that act on one existing instance (stop, pause, destroy,
// install an SSH key), the pull of one image, and the retry schedule that a
// failed step hands back to the command manager.
//
// The steps run in forked children that have restored the default SIGCHLD
// disposition (the daemon ignores it, and every wait there reports -1). They
// keep no state: the retry position travels in the results. A name that is
// not an instance name never reaches docker: the step logs it and fails
// (SetSSHKey, which always succeeds, only logs it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "instances/CFailure.h"
#include "instances/ContainerResult.h"
#include "instances/records.h"

namespace tarn {

// Seconds since the epoch, with fraction: the clock of the instance steps,
// the command manager and the creation context. The system clock
// (nanoseconds / 1e9) unless a test has set another; forked children inherit
// the setting. Set it only while no other thread reads it.
double now_seconds();
using clock_f = std::function<double()>;
// An empty function restores the system clock.
void set_clock(clock_f clock);

// Retry arithmetic of a failed step: a failure of the same type as prev's
// failure continues its schedule (one retry less, not below 0; the delay
// times multiplier), any other prev starts one (retries, delay). The next
// retry time is now + the new delay.
ContainerResult next_failure(const ContainerResult& prev, CFailureType type, uint16_t retries,
                             double delay, double multiplier, double now);

// The rule of the lifecycle steps: exit status 0 is done (all zero); any
// other status is a failure of `type` with 3 retries, 50 s, times 1.4.
ContainerResult apply_failure_rule(int exit_status, const ContainerResult& prev,
                                   CFailureType type, double now);

// Directory that holds the steps' files: the scratch key
// "authorized_keys_w_<name>" (SetSSHKey). The daemon's working directory by
// default; tests point it elsewhere.
void set_lifecycle_dir(const std::string& dir);
const std::string& lifecycle_dir();

// Stop, Pause and Destroy bound their docker commands a second short of
// their kind's command time-out: a command still running then is ended with
// its process group and fails the step, which the manager then collects.

// "docker stop NAME"; a failure is a CStopFailure.
ContainerResult Stop(ContainerResult prev, const std::string& name);
// "docker pause NAME"; runs under the kind Stop and fails as CStopFailure, so
// a Stop schedule carries on through a Pause and back.
ContainerResult Pause(ContainerResult prev, const std::string& name);
// Ends the host's own rsync and xrclone.py processes that name the instance
// (best effort, instance_processes), then stops and removes the instance
// with its anonymous volumes; the status of the removal decides, as a
// CRMFailure. (A process group named by a file, with nothing to tell whether
// the number still names that group, is not signalled.)
ContainerResult Destroy(ContainerResult prev, const Container& c);
// Replaces /root/.ssh/authorized_keys of instance `name` with `key`. Always
// done: the instance list reads the installed key back and the diff compares
// again. `c` only serves the log line.
ContainerResult SetSSHKey(ContainerResult prev, const Container& c, std::string name,
                          std::string key);

// docker's inspect text of one instance; "" after an error.
std::string inspect_container(const std::string& name);

// Pulls one image (a reference that fails docker's grammar is logged and not
// pulled). Always true: the image diff sees the outcome in the next listing.
bool CreateImg(const std::string& image);

// --- pieces of Destroy, open for tests --------------------------------------

// True when `cmdline` names the instance as a whole word: "C.1" is in
// "/data/C.1/x" but not in "C.10" or "C.100".
bool names_instance(const std::string& cmdline, const std::string& name);

// Whether a /proc/PID/cgroup text places the process in a container's
// cgroup: a path component that is a docker container id (64 hexadecimal
// digits), bare (cgroupfs driver) or as "docker-ID.scope" (systemd driver).
bool container_cgroup(const std::string& cgroup_text);

// The host's own processes (other than the caller) whose command line, read
// from proc_root/PID/cmdline with its arguments joined by blanks, contains
// `program` and names the instance. A process is the host's own when it
// runs in the caller's pid namespace (proc_root/PID/ns/pid against
// proc_root/self/ns/pid) and in the caller's cgroup or outside every
// container's; one whose namespace or cgroup cannot be read is not. So what
// runs inside any instance never counts, whatever its arguments name.
std::vector<pid_t> instance_processes(const std::string& name, const std::string& program,
                                      const std::string& proc_root = "/proc");

// SIGKILL to each process instance_processes finds (Destroy's end of the
// host's copy processes of an instance). Each is signalled through a pidfd
// opened after the scan, and only when the process behind it is still one
// of the instance's: a number the scan met may have passed to another
// process meanwhile. `after_scan` (tests) runs between the scan and the
// signals. A process the caller may not signal (not root) is killed through
// sudo.
void kill_instance_processes(const std::string& name, const std::string& program,
                             const std::string& proc_root = "/proc", const std::function<void()>& after_scan = {});

}  // namespace tarn
