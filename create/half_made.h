// Whether a container a setup-layer creation made is finished. Its entry
// point waits for /.launch, which the creation copies in last, and its label
// kCreationLabel names that creation ("<pid>:<start ticks>:<boot id>"). A
// creation ended between its docker create and that copy (at its time-out,
// with the daemon, as an earlier run's creation) leaves a container that
// never becomes usable and that nothing else finishes: it is made again. So
// is one whose creation still runs but was created longer ago than a
// creation's time-out (COMMAND_TIMEOUT of Create): that creation (left
// stopped, say) is ended first.
//
// Only a container that never started is judged (docker's state "created"):
// nothing of the renter's has run in it. Docker's words differ between
// clients, so nothing here reads them: the writable layer is looked at
// directly, or docker's list of the container's changes read by its exit
// status and lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "instances/OstridList.h"
#include "instances/records.h"

namespace tarn {

// Bound of the docker calls that judge and remove a container left half
// made, in a creation's child.
inline constexpr std::chrono::seconds kLeftoverBound{60};

// Whether the creation a label value names may still run: a value of this
// boot whose process runs with its start time (under `proc_root`). A value
// of another shape names no creation of ours, and so no gone one either.
enum class Creator { runs, gone, unknown };
Creator creator_of(const std::string& value, const std::string& proc_root = "/proc");

// The label value naming process `pid` with start time `start_ticks` in this
// boot; "" when the boot is unknown.
std::string creation_label_value(pid_t pid, unsigned long long start_ticks);

// Whether /.launch is in container `c`: a regular file of that name in its
// writable layer (looked at without following a link); where the listing
// found no layer, an "A" or "C" line for it in "docker container diff" (exit
// status 0; `run` replaces the bounded docker runner). unknown when neither
// tells (another file type, docker not answering).
enum class Launch { present, missing, unknown };
Launch launch_in(const Container& c, const ArgvRunner& run = {});

// What container `c` (a record as the instance list reads it: labels without
// the daemon's labels its image carries) is to the creation that made it.
enum class Making {
  none,      // no creation's to judge: no creation label of ours, or started
  finished,  // never started, /.launch in it (for good: nothing removes it)
  runs,      // no /.launch yet and its creation still runs: not to be started
  left,      // no /.launch, its creation gone or past its time-out: half made
  untold,    // never started, and whether /.launch is in it (no layer, docker
             // not answering) or whether the label is the daemon's (its
             // image's labels unknown) did not tell: neither started nor made
             // again until a later look tells
};
// Looks at the layer (or asks docker) only for a container that never
// started and carries the creation label (checked or not).
Making making_of(const Container& c, const ArgvRunner& run = {}, const std::string& proc_root = "/proc");

// Ends the creation the label of `c` names if it still runs (one past its
// time-out: the container is made again without it), through a pidfd whose
// process's start time is checked (end_recorded); nothing otherwise.
void end_creation_of(const Container& c);

// making_of for the container `name` docker holds now, read through docker
// (its inspection and its image's labels) with `run` (bounded by
// kLeftoverBound when empty): true for Making::left, after the creation that
// made it is ended should it still run (end_creation_of); false whenever
// docker does not tell.
bool left_half_made(const std::string& name, const ArgvRunner& run = {}, const std::string& proc_root = "/proc");

// Removes container `name` with its anonymous volumes, bounded; true when
// it is gone.
bool remove_instance_container(const std::string& name, const ArgvRunner& run = {});

}  // namespace tarn
