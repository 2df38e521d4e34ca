#include "sync/unfinished.h"

#include <algorithm>

#include "foundation/log.h"
#include "instances/lifecycle.h"
#include "sync/diff_rules.h"

namespace tarn {

namespace {

// The target of each name: a later record of the same name is the target of
// that name, as the rules read it.
std::map<std::string, const Container*> target_of(const std::vector<Container>& targets) {
  std::map<std::string, const Container*> out;
  for (const auto& t : targets) out[t.name_] = &t;
  return out;
}

// Whether the rules create `t` for `c` (once dropped as half made), start
// `c` or install a key in it (unless its state is settled first).
bool derives_work(const Container& c, const Container& t) {
  if (created_when_missing(t)) return true;
  const StateAction action = state_action(c.status_, t.status_);
  return action == StateAction::start || (action != StateAction::settle && installs_key(c, t));
}

bool has_creation_label(const Container& c) {
  return c.labels_.count(kCreationLabel) > 0 || !c.unchecked_creation_label_.empty();
}

}  // namespace

std::map<std::string, Making> UnfinishedContainers::judge(const std::vector<Container>& current,
                                                          const std::vector<Container>& targets,
                                                          const ArgvRunner& run, bool every) {
  std::set<std::string> listed;
  for (const auto& c : current) listed.insert(c.id_);
  std::erase_if(finished_, [&](const std::string& id) { return !listed.count(id); });
  std::erase_if(asked_, [&](const auto& kv) { return !listed.count(kv.first); });

  const auto target = target_of(targets);
  std::map<std::string, Making> out;
  for (const auto& c : current) {
    if (!may_be_unfinished(c)) continue;
    auto t = target.find(c.name_);
    // One the rules neither start nor create is left as it is, unlooked at.
    if (!every && (t == target.end() || !derives_work(c, *t->second))) continue;
    const Making m = making_of(c, run);
    if (m == Making::finished && !c.id_.empty()) finished_.insert(c.id_);
    if (m != Making::none && m != Making::finished) out[c.name_] = m;
  }
  return out;
}

bool UnfinishedContainers::finished(const Container& c, const ArgvRunner& run) {
  // One docker could not inspect now takes renter data only where its last
  // record already told that it may.
  if (c.inspection_failed_)
    return finished_.count(c.id_) > 0 || c.status_ != "created" || !has_creation_label(c);
  if (!may_be_unfinished(c)) return true;
  const Making m = making_of(c, run);
  if (m == Making::finished && !c.id_.empty()) finished_.insert(c.id_);
  return m == Making::none || m == Making::finished;
}

bool UnfinishedContainers::may_be_unfinished(const Container& c) const {
  // One that docker could not inspect now is judged once it can be.
  return c.status_ == "created" && !c.inspection_failed_ && has_creation_label(c) && !finished_.count(c.id_);
}

std::vector<std::string> UnfinishedContainers::drop_half_made(std::vector<Container>& current,
                                                              const std::vector<Container>& targets,
                                                              std::map<std::string, Making>& unfinished) {
  const auto target = target_of(targets);
  const double now = now_seconds();
  std::set<std::string> made_again;
  for (const auto& c : current) {
    auto it = unfinished.find(c.name_);
    auto t = target.find(c.name_);
    if (it == unfinished.end() || it->second != Making::left || t == target.end() || !created_when_missing(*t->second))
      continue;
    auto asked = asked_.find(c.id_);
    if (asked != asked_.end() && now - asked->second < kAskAgainAfter) {
      // Its creation was asked for and did not remove it: neither started nor
      // asked for again until then.
      it->second = Making::untold;
      continue;
    }
    if (!c.id_.empty()) asked_[c.id_] = now;
    end_creation_of(c);
    made_again.insert(c.name_);
    get_deflog()->warn("!{} a creation that no longer runs left the container without /.launch: it is made again",
                       c.name_);
  }
  std::erase_if(current, [&](const Container& c) { return made_again.count(c.name_) > 0; });
  return {made_again.begin(), made_again.end()};
}

void drop_unfinished_tasks(std::vector<Task>& tasks, const std::map<std::string, Making>& unfinished) {
  std::erase_if(tasks, [&](const Task& t) {
    if ((t.cmd_ != Command::Start && t.cmd_ != Command::SSHPubkey) || !unfinished.count(t.name_)) return false;
    if (t.cmd_ == Command::Start)
      get_deflog()->info("!{} not started: its creation has not put /.launch in it", t.name_);
    else
      get_deflog()->info("!{} no key installed: its creation has not finished", t.name_);
    return true;
  });
}

}  // namespace tarn
