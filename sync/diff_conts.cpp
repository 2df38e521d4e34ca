// The instance diff pass of the daemon and its clean-ups.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <chrono>
#include <set>

#include "create/setup_build.h"
#include "daemon/Ostrid.h"
#include "foundation/capped_log.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "instances/setup_scripts.h"
#include "create/creation_images.h"
#include "sync/diff_pass.h"
#include "sync/diff_rules.h"
#include "sync/instance_leftovers.h"
#include "sync/unfinished.h"

namespace tarn {

namespace {

ArgvRunner& setup_leftovers_runner() {
  static ArgvRunner run;
  return run;
}

}  // namespace

void set_setup_leftovers_runner(ArgvRunner run) { setup_leftovers_runner() = std::move(run); }

std::vector<std::string> get_names(const std::vector<Container>& list) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& c : list) names.push_back(c.name_);
  return names;
}

bool is_override_state(const std::string& s) {
  return s == "running" || s == "paused" || s == "stopped" || s == "exited" || s == "created";
}

void apply_overrides(std::vector<Container>& targets, const std::string& state_root) {
  for (auto& t : targets) {
    if (!is_instance_name(t.name_)) continue;
    // The path that was read is the path that is removed, whatever the
    // working directory.
    const std::string path = state_root + "/data/override_" + t.name_;
    std::string text = ::file_to_string(path);
    if (text.empty()) continue;
    boost::algorithm::trim(text);
    if (is_override_state(text)) {
      get_deflog()->info("override " + t.name_ + " status: " + text);
      t.status_ = text;
    } else {
      get_deflog()->warn("rejected override for {}: '{}' is not an instance state", t.name_, text);
    }
    ::unlink(path.c_str());
  }
}

void remove_orphans(const std::string& dir, const std::vector<std::string>& keep, double max_age, double now,
                    const char* what) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const std::set<std::string> kept(keep.begin(), keep.end());
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == ".." || kept.count(n)) continue;
    const std::string path = dir + "/" + n;
    if (max_age > 0) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && now - static_cast<double>(st.st_mtime) <= max_age) continue;
    }
    doomed.push_back(path);
  }
  ::closedir(d);
  for (const auto& path : doomed) {
    ::unlink(path.c_str());
    get_deflog()->info("{}: {}", what, path);
  }
}

void keep_rules_writes(const std::vector<Container>& seen, std::vector<Container>& listing) {
  // `seen` is `listing` less some records, in the same order.
  auto it = seen.begin();
  for (auto& c : listing) {
    if (it == seen.end()) break;
    if (it->name_ != c.name_) continue;
    c.status_ = it->status_;
    c.SSHpubkey_ = it->SSHpubkey_;
    ++it;
  }
}

ContainerResult create_instance(OstridCreate& ctx, ContainerResult prev, Container c, const Resources& r,
                                std::string web_base) {
  return ctx.Create(prev, std::move(c), r, std::move(web_base));
}

failure_reporter_f DiffPass::reporter() const {
  auto held = std::make_shared<OstridCreate>(ctx);
  return [held](const std::string& name, const std::string& message, ContainerResult r, CFailureType type) {
    return held->fail_next_(name, message, r, type, false, 3, 50.0, 1.0);
  };
}

pre_start_hook_f DiffPass::pre_start_hook() const {
  auto held = std::make_shared<OstridCreate>(ctx);
  return [held](ContainerResult prev, const Container& c, stream_factory_f get_stream) {
    return held->pre_start_check(prev, c, get_stream);
  };
}

void Ostrid::garbage_collect_instance_logs(const std::vector<Container>& current,
                                           const std::vector<Container>& targets) {
  std::vector<std::string> names;
  // An instance's log and the file of its older records go together.
  for (const auto* list : {&current, &targets})
    for (auto& n : get_names(*list)) {
      names.push_back(older_log(n));
      names.push_back(std::move(n));
    }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  remove_orphans(wd_path("instance_extra_logs"), names, 86400, now, "Cleaning up expired instance logfile");
}

void Ostrid::garbage_collect_container_gpu_idxs(const std::vector<Container>& current) {
  std::vector<std::string> ids;
  for (const auto& c : current)
    if (!c.id_.empty()) ids.push_back(c.id_);
  remove_orphans(wd_path("container_gpu_idxs"), ids, 0, 0, "Cleaning up orphan container_gpu_idxs file");
}

namespace {

size_t keyed_targets(const std::vector<Container>& targets, size_t min_len) {
  size_t n = 0;
  for (const auto& t : targets)
    if (t.SSHpubkey_.size() >= min_len) ++n;
  return n;
}

}  // namespace

bool Ostrid::diff_conts() {
  static double last_send_mach_info_verify = 0;
  auto log = get_deflog();
  // What finished since the last pass is read first, whatever this pass
  // derives, so the listing below already shows what it did.
  async_mgr_.collect_arrived();
  bool listed = false;
  try {
    listed = cur_conts_.List();
    if (listed && gpu_) gpu_->assign_and_update_used_gpus(cur_conts_.conts);
  } catch (...) {
    log->error("exception in List<Container>! \n");
  }
  // A creation killed in a step (at its time-out, with its instance, with the
  // daemon) leaves that step's container running: it goes at the next pass
  // (not at one whose listing found docker not answering).
  if (listed) {
    try {
      remove_left_setup_containers(setup_leftovers_runner());
    } catch (const std::exception& e) {
      log->error("removing the setup build's left containers: {}", e.what());
    }
  }
  try {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (now - last_send_mach_info_verify > 3600) {
      VerifySendMachInfo();
      last_send_mach_info_verify = now;
    }
    if (!listed) {
      // A failed listing is no empty host: nothing is derived, nothing
      // removed, and the flag and the version stay as they are.
      log->error("diff_conts: the docker listing failed; no instance command this pass");
      return true;
    }
    const bool old_flag = bcontdiff_;
    if (connected_ && targets_received_) {
      apply_overrides(targ_conts_, seams_.state_root);
      // Containers whose creation has not finished, among those the rules
      // would start or create (with the targets as overridden), or among all
      // when the scripts are pushed: none gets a start or the scripts (its
      // /.launch is its creation's to put in, last); one that a creation
      // which no longer runs left is made again.
      const bool push_scripts = update_scripts_ && !targ_conts_.empty();
      auto unfinished = unfinished_.judge(cur_conts_.conts, targ_conts_, cur_conts_.runner(), push_scripts);
      if (push_scripts) {
        log->info("Ostrid[977] diff_conts update_scripts_ push_scripts ");
        log->info("Ostrid[977] targ_conts_ 1636 {} {}", keyed_targets(targ_conts_, 5), targ_conts_.size());
        const std::string console = console_host(conf_);
        for (const auto& t : targ_conts_) {
          if (unfinished.count(t.name_)) continue;
          try {
            push_launch_script(t, console, [this](const std::string& f) { return diagnostic_path(f); });
          } catch (const std::exception& e) {
            log->error("push_launch_script {}: {}", t.name_, e.what());
          }
        }
        update_scripts_ = false;
      }
      // The rules see a half-made container as missing, so they derive its
      // creation; the daemon's own listing (images in use, exports, reports,
      // GPU indices, copy access) keeps it until docker's next listing. Only
      // then do they work on a copy of it (a listing of thousands is not
      // copied at every pass).
      std::vector<Container> without_half_made;
      std::vector<Container>* rules_view = &cur_conts_.conts;
      if (std::any_of(unfinished.begin(), unfinished.end(), [](const auto& u) { return u.second == Making::left; })) {
        without_half_made = cur_conts_.conts;
        if (!unfinished_.drop_half_made(without_half_made, targ_conts_, unfinished).empty())
          rules_view = &without_half_made;
      }
      std::vector<Container>& listed = *rules_view;
      // A creation that finished, an instance that is gone or no target any
      // more, keys that changed: copy access is rewritten from this daemon's
      // newest lists (a new instance is served before its start is derived;
      // the sessions that could reach one that left end with the rewrite).
      refresh_copy_access();
      auto range = load_host_port_range(tarn::file_to_string(state_path("host_port_range")), log);
      port_first_ = range.first;
      port_last_ = range.second;
      set_protection_dir(state_path("data/protected_instances"));

      DiffPass pass{
          OstridCreate(
              conf_, machine_id_, gpu_, [this](std::string name) { return get_stream_f(name); },
              [this](std::string method, const nlohmann::json& body, std::string path) {
                return send_to_webserver(method, body, path);
              },
              diag_dir_),
          Resources{ncpus_, static_cast<uint64_t>(sys_info_.totalram) * (sys_info_.mem_unit ? sys_info_.mem_unit : 1),
                    ngpus_, &listed, &targ_conts_, port_first_, port_last_},
          webserver_base_, seams_.create ? seams_.create : create_instance_f(create_instance),
          [this](const std::string& f) { return diagnostic_path(f); }};
      log->info("Ostrid[977] diff_conts() diff_next_cmd_ targ: {} cur: {}",
                boost::algorithm::join(get_names(targ_conts_), ","),
                boost::algorithm::join(get_names(listed), ","));
      std::vector<Task> tasks = diff_next_cmd_(
          targ_conts_, listed, [this](std::string name) { return get_stream_f(name); }, pass.create_fn(),
          pass.diag_path, pass.reporter(), pass.pre_start_hook());
      // What the rules write into the listing (a settled state, the key
      // "unknown" that makes the next listing read the installed key back)
      // stays in the daemon's own.
      if (rules_view != &cur_conts_.conts) keep_rules_writes(listed, cur_conts_.conts);
      drop_unfinished_tasks(tasks, unfinished);
      log->info("Ostrid[980] targ_conts_ 1648 {} {}", keyed_targets(targ_conts_, 5), targ_conts_.size());
      log->info("Ostrid[981] num cmds: {} .", tasks.size());
      // An instance gone from both lists takes its running work with it at
      // once, whether or not anything else was derived; an earlier run's
      // creations go first, while this run's own children are still known.
      async_mgr_.end_earlier_creations(state_path(kCreationImagesDir), cur_conts_.conts, targ_conts_);
      async_mgr_.garbage_collect(cur_conts_.conts, targ_conts_);
      // What those instances left on the host goes with their work (the
      // manager now holds work of listed instances only).
      std::set<std::string> keep;
      for (const auto* list : {&cur_conts_.conts, &targ_conts_})
        for (const auto& c : *list) keep.insert(c.name_);
      remove_instance_leftovers({diag_dir_, state_path("data"), wd_path("configs")}, keep);
      if (tasks.empty()) {
        bcontdiff_ = false;
      } else {
        bcontdiff_ = true;
        try {
          auto statuses = async_mgr_.create_tasks(tasks);
          for (const auto& [key, st] : statuses) {
            const std::string line = std::string(command_name(key.second)) + " " + key.first;
            if (st.status == TaskCreateStatus::CREATED)
              log->info("Task({}): {}", line, st.display());
            else
              log->debug("Task({}): {}", line, st.display());
          }
          garbage_collect_instance_logs(cur_conts_.conts, targ_conts_);
          garbage_collect_container_gpu_idxs(cur_conts_.conts);
        } catch (...) {
          log->error("exception in pcmd() ! \n");
        }
      }
    }
    if (bcontdiff_) ++conlist_version_;
    if (old_flag || bcontdiff_)
      log->info("bcontdiff0: {}  bcontdiff_: {} .", old_flag ? 1 : 0, bcontdiff_ ? 1 : 0);
    else
      log->debug("bcontdiff0: {}  bcontdiff_: {} .", old_flag ? 1 : 0, bcontdiff_ ? 1 : 0);
  } catch (...) {
    log->error("exception in diff_conts! \n");
  }
  return true;
}

}  // namespace tarn
