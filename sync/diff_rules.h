// The diff rules: compare the controller's target instances with the
// instances docker holds now and derive the commands (create, start, stop,
// pause, destroy, SSH-key installation) that bring the host towards the
// targets, as tasks for the command manager. Runs on the main thread and
// starts nothing itself.
//
// Besides the tasks, the rules keep the per-instance GPU-index files
// (container_gpu_idxs/<id> in the working directory) in step with the
// targets, honour and end migration protection (files under the protection
// directory), and write two things into `current`: the settled state of an
// instance that needs no command, and the key "unknown" of a key
// installation.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "create/OstridCreate.h"
#include "foundation/log.h"
#include "instances/Task.h"
#include "instances/lifecycle.h"
#include "instances/records.h"
#include "sync/start.h"

namespace tarn {

// Directory of the migration protection files (one per instance name; only
// emptiness counts). Default /var/lib/tarnix_ostrid/data/protected_instances;
// tests point it elsewhere.
void set_protection_dir(const std::string& dir);
const std::string& protection_dir();

// Content of the instance's protection file ("" when missing).
std::string read_protection(const std::string& name);
void remove_protection(const std::string& name);

// Brings the GPU-index file of instance c in step with target t's
// NVIDIA_VISIBLE_DEVICES. A missing file is written in any state; a change
// to a non-empty file is written only while c is not running. True when c's
// non-empty file differs from the target's GPUs (written or, while running,
// still to be written after a stop); false when c has no id, t names no GPUs,
// nothing changed or the file was written for the first time.
bool refresh_container_gpu_idxs(const Container& c, const Container& t);

// The text of a GPU-index file for NVIDIA_VISIBLE_DEVICES `value`: each
// comma piece read like strtol, one decimal per line.
std::string gpu_idx_text(const std::string& value);

// A paused instance whose target is exited or stopped: unpause (its result
// does not matter: an instance that is not paused any more is fine), then
// the stop step, so it ends "exited".
ContainerResult StopPaused(ContainerResult prev, const std::string& name);

// What the state table says for a current instance whose state differs from
// its target's.
enum class StateAction { pause, stop, stop_paused, start, settle, error };
StateAction state_action(const std::string& cur, const std::string& targ);

namespace diffdetail {
inline std::string key16(const std::string& k) { return k.substr(0, 16); }
inline bool settled_state(const std::string& s) { return s == "exited" || s == "stopped"; }
}  // namespace diffdetail

// Whether the rules create target `t` when docker lacks it: a target that is
// not meant to run (stopped, exited, paused) is not created.
inline bool created_when_missing(const Container& t) {
  return !diffdetail::settled_state(t.status_) && t.status_ != "paused";
}

// Whether the rules install target `t`'s SSH key in current instance `c`
// (its state as pass 1 leaves it): one that docker holds created or running
// whose key differs from a known target key, and whose record docker
// could tell.
inline bool installs_key(const Container& c, const Container& t) {
  return !c.inspection_failed_ && (c.status_ == "created" || c.status_ == "running") && !t.SSHpubkey_.empty() &&
         t.SSHpubkey_ != "unknown" && t.SSHpubkey_ != c.SSHpubkey_;
}

// One derivation (see the file comment). Task order: pass 1 (current order),
// destroys (current order), creates (target order), key installations
// (current order). An instance docker could not inspect
// (inspection_failed_) is neither created nor given a command that depends
// on its record; being listed by name, it is destroyed when no target
// names it.
//
// A start step refers to its instance's record in `current` and copies it
// only when it runs: a record carries the instance's whole environment, and
// a large list can start hundreds of instances in one pass. Hand the tasks
// to the command manager (which runs each step at once in a forked child,
// where the records stay as they were) before `current` changes or goes.
template <class CreateFn, class DiagPath>
std::vector<Task> diff_next_cmd_(const std::vector<Container>& targets, std::vector<Container>& current,
                                 stream_factory_f get_stream, const CreateFn& create, const DiagPath& diag_path,
                                 failure_reporter_f report_failure, pre_start_hook_f pre_start) {
  using diffdetail::key16;
  auto log = get_deflog();
  log->debug("diff_next_cmd(Container)  #targets: {}  #current: {}  ", targets.size(), current.size());
  std::map<std::string, size_t> tmap, cmap;
  std::string tnames, cnames;
  for (size_t i = 0; i < targets.size(); ++i) {
    tmap[targets[i].name_] = i;
    tnames += targets[i].name_ + " ";
  }
  for (size_t i = 0; i < current.size(); ++i) {
    cmap[current[i].name_] = i;
    cnames += current[i].name_ + " ";
  }
  log->debug("targets: {}  currents:{}", tnames, cnames);

  std::vector<Task> tasks;
  auto add = [&tasks](const std::string& name, step_f step, Command kind, std::optional<failure_reporter_f> rep) {
    Task t;
    t.name_ = name;
    t.step_ = std::move(step);
    t.cmd_ = kind;
    t.reporter_ = std::move(rep);
    tasks.push_back(std::move(t));
  };
  auto add_stop = [&](const Container& c) {
    const std::string name = c.name_;
    add(name, [name](ContainerResult r) { return tarn::Stop(r, name); }, Command::Stop, report_failure);
  };

  for (auto& c : current) {
    auto ti = tmap.find(c.name_);
    if (ti == tmap.end()) continue;
    const Container& t = targets[ti->second];
    if (c.inspection_failed_) {
      log->info("diff_next_cmd_: {} was not inspected; nothing derived for it this pass", c.name_);
      continue;
    }
    if (refresh_container_gpu_idxs(c, t) && c.status_ == "running") {
      log->info("diff_next_cmd_: GPU remap for {}, forcing restart", c.name_);
      add_stop(c);
      continue;
    }
    if (!read_protection(c.name_).empty()) {
      log->info("diff_next_cmd_: instance {} now in controller list, removing migration protection", c.name_);
      remove_protection(c.name_);
    }
    if (c.status_ == t.status_) {
      log->debug("no change: {}  c {}  t {}  c {}  t {}  fwd {}:{}", c.name_, c.status_, t.status_,
                 key16(c.SSHpubkey_), key16(t.SSHpubkey_), t.forwarder_.host_, t.forwarder_.port_);
      continue;
    }
    log->debug("  changed: {}\tc {}  t {}  c {}  t {}  fwd {}:{}", c.name_, c.status_, t.status_,
               key16(c.SSHpubkey_), key16(t.SSHpubkey_), t.forwarder_.host_, t.forwarder_.port_);
    const std::string name = c.name_;
    switch (state_action(c.status_, t.status_)) {
      case StateAction::pause:
        add(name, [name](ContainerResult r) { return tarn::Pause(r, name); }, Command::Stop, report_failure);
        break;
      case StateAction::stop:
        add_stop(c);
        break;
      case StateAction::stop_paused:
        add(name, [name](ContainerResult r) { return StopPaused(r, name); }, Command::Stop, report_failure);
        break;
      case StateAction::start:
        // Of the target only its key and forwarder, and the record by
        // reference (see above). The key pass below may mark the record's
        // key "unknown" afterwards: the step sees the key it was derived
        // with.
        add(
            name,
            [held = &c, derived_key = c.SSHpubkey_, key = t.SSHpubkey_, fwd = t.forwarder_, get_stream,
             diag_path, report_failure, pre_start](ContainerResult r) {
              Container c = *held;
              c.SSHpubkey_ = derived_key;
              return tarn::Start(r, c, c.name_, key, fwd, get_stream, diag_path, report_failure, pre_start);
            },
            Command::Start, report_failure);
        break;
      case StateAction::settle:
        c.status_ = t.status_;
        break;
      case StateAction::error:
        log->error("error in diff_next_cmd! : {} {} ", c.status_, t.status_);
        break;
    }
  }
  std::puts("diff_next_cmd_ 704");
  std::fflush(stdout);

  for (const auto& c : current) {
    if (tmap.count(c.name_)) continue;
    if (!read_protection(c.name_).empty()) {
      log->info("diff_next_cmd_: skipping destroy of protected instance {} (migration in progress)", c.name_);
      continue;
    }
    add(c.name_, [c](ContainerResult r) { return tarn::Destroy(r, c); }, Command::Destroy, std::nullopt);
  }

  for (size_t i = 0; i < targets.size(); ++i) {
    const Container& t = targets[i];
    if (cmap.count(t.name_)) continue;
    // A later record of the same name is the target of that name.
    if (tmap.at(t.name_) != i) continue;
    if (!created_when_missing(t)) continue;
    log->info("new cmd::Create( name: {}  base_image_: {}  storage_size_: {}  ", t.name_, t.base_image_,
              t.storage_size_);
    add(t.name_, [create, t](ContainerResult r) { return create(r, t); }, Command::Create, report_failure);
  }

  for (auto& c : current) {
    auto ti = tmap.find(c.name_);
    if (ti == tmap.end()) continue;
    const Container& t = targets[ti->second];
    if (!installs_key(c, t)) continue;
    log->info("diff_next_cmd {} SSHpubkey_ {} != {} ", c.name_, c.SSHpubkey_, t.SSHpubkey_);
    c.SSHpubkey_ = "unknown";
    const Container held = c;
    const std::string key = t.SSHpubkey_;
    add(c.name_, [held, key](ContainerResult r) { return tarn::SetSSHKey(r, held, held.name_, key); },
        Command::SSHPubkey, std::nullopt);
  }
  std::puts("diff_next_cmd_ 745");
  std::fflush(stdout);
  return tasks;
}

}  // namespace tarn
