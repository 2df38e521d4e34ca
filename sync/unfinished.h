// The listed containers whose creation has not finished, as the instance
// pass meets them (create/half_made.h): none of them is started or gets a
// key installed, and one that a creation which no longer runs left half made
// is made again.
//
// Owned by the daemon object, used by the pass on the main thread only. What
// it keeps is keyed by container id and bounded by the listing: an entry of a
// container no longer listed goes at the next pass.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "create/half_made.h"
#include "instances/OstridList.h"
#include "instances/Task.h"
#include "instances/records.h"

namespace tarn {

class UnfinishedContainers {
 public:
  // Seconds before the pass asks again to make the same container again:
  // a creation that did not judge it half made (docker answered it
  // otherwise) answers at once, and is not started anew at every pass.
  static constexpr double kAskAgainAfter = 60;

  // The listed instances that wait for their creation (making_of: runs,
  // left, untold), by name, among those the rules would start, create or
  // install a key in (the last target record of the name), or with `every`
  // among all that
  // may be (the scripts are about to be pushed); no other container is
  // looked at, and one found finished is not looked at again while it is
  // listed (its /.launch stays). `run` replaces docker's runner.
  std::map<std::string, Making> judge(const std::vector<Container>& current, const std::vector<Container>& targets,
                                      const ArgvRunner& run = {}, bool every = false);

  // Whether container `c` takes renter data (copy access serves it): no
  // creation of ours to wait for (none labelled it, or it was started), or
  // its creation finished (/.launch in it); making_of as judge() asks it,
  // and one found finished is not looked at again while it is listed.
  bool finished(const Container& c, const ArgvRunner& run = {});

  // Drops from `current` the half-made instances (Making::left) whose target
  // the rules create, so that the pass derives their creation again (which
  // removes the container first, once it has judged it half made itself);
  // a creation that still runs past its time-out is ended first. A container
  // asked for less than kAskAgainAfter ago stays, as Making::untold in
  // `unfinished`. Returns the names.
  std::vector<std::string> drop_half_made(std::vector<Container>& current, const std::vector<Container>& targets,
                                          std::map<std::string, Making>& unfinished);

 private:
  // Never started, with the creation label (checked or not), not found
  // finished.
  bool may_be_unfinished(const Container& c) const;

  std::set<std::string> finished_;       // container ids
  std::map<std::string, double> asked_;  // container id -> when it was last to be made again
};

// Drops the start and key-installation tasks of unfinished instances:
// started without /.launch, an instance's entry point would wait for ever,
// and a key goes in with its creation (docker's exec fails in a container
// that never started).
void drop_unfinished_tasks(std::vector<Task>& tasks, const std::map<std::string, Making>& unfinished);

}  // namespace tarn
