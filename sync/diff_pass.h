// What one pass of the instance diff hands the diff rules: the creation
// context and resources of the pass, and the functions its tasks carry into
// the command manager's children.
//
// Built on the pass's stack by Ostrid::diff_conts; the creation function
// points into it, which is sound because the manager forks every child
// during the pass and each child works on its own copy of the memory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "create/OstridCreate.h"
#include "instances/OstridList.h"
#include "instances/Task.h"
#include "instances/records.h"
#include "sync/create_seam.h"
#include "sync/start.h"

namespace tarn {

// The daemon's creation (the creation driver of create/).
ContainerResult create_instance(OstridCreate& ctx, ContainerResult prev, Container c, const Resources& r,
                                std::string web_base);

struct DiffPass {
  OstridCreate ctx;
  Resources res;
  std::string web_base;
  create_instance_f create;
  std::function<std::string(const std::string&)> diag_path;

  // Calls the creation with a copy of the target; the pass must outlive the
  // fork of the child.
  struct CreateFn {
    DiffPass* pass;
    ContainerResult operator()(ContainerResult prev, const Container& t) const {
      return pass->create(pass->ctx, prev, t, pass->res, pass->web_base);
    }
  };
  CreateFn create_fn() { return CreateFn{this}; }

  // The failure reporter of the tasks: (false, 3, 50 s, 1.0) on its own copy
  // of the context.
  failure_reporter_f reporter() const;
  // The pre-start hook: the context's pre_start_check, on its own copy.
  pre_start_hook_f pre_start_hook() const;
};

// How a pass lists and removes the setup build's step containers that
// creations which no longer run left (remove_left_setup_containers, at every
// pass whose listing succeeded, linked or not); docker itself when empty.
// Tests keep it to their own containers.
void set_setup_leftovers_runner(ArgvRunner run);

// Copies what the rules write into a record (its state and SSH key) from
// `seen`, a copy of `listing` with some records left out (same order), back
// into `listing`.
void keep_rules_writes(const std::vector<Container>& seen, std::vector<Container>& listing);

// Names of the records in list order.
std::vector<std::string> get_names(const std::vector<Container>& list);

// The states a local override may set.
bool is_override_state(const std::string& s);

// Applies the override files (state_root + "data/override_" + name) to the
// targets: the text trimmed at both ends sets the target's state when it is
// one of running, paused, stopped, exited, created, and is logged as rejected
// otherwise; the file is removed in both cases.
void apply_overrides(std::vector<Container>& targets, const std::string& state_root);

// Entries of `dir` that name none of `keep` and (when max_age > 0) are older
// than max_age seconds at `now` or cannot be examined: removed and logged
// with `what`. A directory that cannot be opened is left alone.
void remove_orphans(const std::string& dir, const std::vector<std::string>& keep, double max_age, double now,
                    const char* what);

}  // namespace tarn
