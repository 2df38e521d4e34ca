#include "sync/ContainerAsyncMgr.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "create/creation_images.h"
#include "create/half_made.h"
#include "foundation/link_fd.h"
#include "foundation/log.h"
#include "foundation/private_files.h"
#include "foundation/proc_stat.h"
#include "instances/lifecycle.h"

namespace tarn {

namespace asyncdetail {

void err_line(const std::string& text) noexcept {
  try {
    write_all(STDERR_FILENO, text + "\n");
  } catch (...) {
  }
}

void child_start() noexcept {
  ::setsid();
  // What its programs leave behind when they end (a daemon's double fork)
  // becomes its own child, not init's, so it is still found under it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  close_link_after_fork();
  ::signal(SIGCHLD, SIG_DFL);
}

void child_flush() noexcept {
  try {
    for (const auto& l : get_deflog()->loggers) l->flush();
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

void child_exit(int status) noexcept {
  child_flush();
  ::_exit(status);
}

namespace {
// What a collected-to-be child waits as.
constexpr const char* kHoldProgram = "/bin/sleep";
}  // namespace

void child_hold(pid_t parent) noexcept {
  // The daemon's end is this child's: nobody would collect it. The signal
  // stays set across the exec below. It comes when the thread that forked
  // goes: the manager forks from the daemon's main thread, which lives as
  // long as the daemon.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  // It waits as a program of its own, keeping its number and session but
  // none of the daemon's memory (a forked copy comes to own every page the
  // daemon writes later) and none of its files.
  ::close_range(3, ~0U, 0);
  char name[] = "ostrid-held-child";
  char forever[] = "infinity";
  char* const argv[] = {name, forever, nullptr};
  char* const envp[] = {nullptr};
  ::execve(kHoldProgram, argv, envp);
  for (;;) ::pause();
}

void parent_before_fork() noexcept {
  // The logger's first use makes it and installs its fork handlers; a fork
  // in the middle of that would leave the child waiting on it for ever.
  try {
    (void)get_deflog();
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

unsigned long long start_ticks_of(pid_t pid) noexcept {
  try {
    auto s = read_proc_stat(pid);
    return s ? s->start_ticks : 0;
  } catch (...) {
    return 0;
  }
}

bool runs(int pidfd) noexcept {
  if (pidfd < 0) return false;
  // A pidfd turns readable once its process has ended.
  pollfd p{pidfd, POLLIN, 0};
  int n = 0;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n == 0;
}

void release(int pidfd) noexcept {
  if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

void await_exits(const std::vector<int>& pidfds) noexcept {
  try {
    // A pidfd turns readable once its process has exited; a killed process
    // takes a moment. Those that have exited drop out of the next poll.
    std::vector<pollfd> left;
    for (int fd : pidfds)
      if (fd >= 0) left.push_back({fd, POLLIN, 0});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!left.empty()) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (ms <= 0) return;
      const int n = ::poll(left.data(), left.size(), static_cast<int>(ms));
      if (n < 0 && errno != EINTR) return;
      std::erase_if(left, [](const pollfd& p) { return p.revents != 0; });
    }
  } catch (...) {
  }
}

void end_with_session(int pidfd, pid_t pid) noexcept {
  if (pidfd < 0 || pid <= 1) return;
  try {
    if (!runs(pidfd)) {
      err_line("child " + std::to_string(pid) + " ended before its session was ended; nothing of it is signalled");
      return;
    }
    // Stopped, it starts nothing more; alive, it keeps its number, so every
    // process met with that session id is of its session. Each signal of
    // the walk waits for the answer that it still runs.
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGSTOP, nullptr, 0);
    int n = end_session(pid, "/proc", pid, [pidfd] { return runs(pidfd); });
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) ++n;
    if (n > 0) err_line("ended " + std::to_string(n) + " process(es) of child " + std::to_string(pid));
  } catch (...) {
  }
}

void end_recorded(pid_t pid, unsigned long long start_ticks) noexcept {
  if (pid <= 1) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  if (process_is(pid, start_ticks)) end_with_session(fd, pid);
  ::close(fd);
}

}  // namespace asyncdetail

namespace {

TaskCreateStatus status_of(uint32_t status) {
  TaskCreateStatus s;
  s.status = status;
  return s;
}

TaskCreateStatus status_time(uint32_t status, double t) {
  TaskCreateStatus s = status_of(status);
  s.time = t;
  return s;
}

TaskCreateStatus status_failure(const CFailureResult& f) {
  TaskCreateStatus s = status_of(TaskCreateStatus::BLOCKED_FAILED);
  s.failure = f;
  return s;
}

bool known_state(int32_t state) {
  return state == ContainerResult::DONE || state == ContainerResult::PENDING ||
         state == ContainerResult::FAILED;
}

// Seconds a used-up failure waits after its retry time before the reporter
// is called.
constexpr double kReportAfter = 600;

// Whether a child's result, or the end of its pipe, has arrived.
bool answered(const AsyncHandle<ContainerResult>& h) {
  if (h.fd.get() < 0) return true;
  pollfd p{h.fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

TaskCreateStatus ContainerAsyncMgr::start_(async_map::iterator it, const Task& task,
                                           const ContainerResult& input) {
  auto h = create_async1<ContainerResult, ContainerResult>(task.step_, input);
  it->second = ContainerAsyncHandle{now_seconds(), std::move(h), false, input};
  return status_of(TaskCreateStatus::CREATED);
}

TaskCreateStatus ContainerAsyncMgr::create_task(Task task) {
  auto it = m_.try_emplace(task_key(task.name_, task.cmd_)).first;
  auto& entry = it->second;
  if (!entry || (std::holds_alternative<ContainerResult>(entry->outcome_) &&
                 !known_state(std::get<ContainerResult>(entry->outcome_).state))) {
    // Not caught: a first start that cannot fork leaves the manager.
    return start_(it, task, ContainerResult{});
  }
  try {
    collect_(*entry, task.cmd_);
    if (auto* running = std::get_if<ContainerAsyncPtr>(&entry->outcome_)) {
      // Still running (one that ended without a result has failed): waits
      // for the time-out.
      asyncdetail::err_line("Exception Querying AsyncForkCached val: Invalid or unfinished task.");
      const double now = now_seconds();
      if (now > entry->start_time_ + command_timeout(task.cmd_)) {
        // Two steps of one key must not race, and a replaced child has no
        // one left to collect it: the old one goes, with every program it
        // started (a pull, a build or a docker stop may never end).
        if (*running) asyncdetail::end_with_session((*running)->pidfd, (*running)->pid);
        return start_(it, task, ContainerResult{});
      }
      return status_time(TaskCreateStatus::BLOCKED_RUNNING, entry->start_time_);
    }

    const ContainerResult r = std::get<ContainerResult>(entry->outcome_);
    if (r.state == ContainerResult::DONE || r.state == ContainerResult::PENDING)
      return start_(it, task, r);
    // Failed.
    const double now = now_seconds();
    if (r.failure.retries_left > 0) {
      if (now > r.failure.next_retry_time) return start_(it, task, r);
      return status_time(TaskCreateStatus::WAITING_RETRY, r.failure.next_retry_time);
    }
    if (!task.reporter_ || entry->reported_ || !(now > r.failure.next_retry_time + kReportAfter))
      return status_failure(r.failure);
    // Once per stored exhausted result: the reporter posts to the web API.
    ContainerResult answer = (*task.reporter_)(task.name_, "retries exceeded", r, r.failure.type);
    entry->reported_ = true;
    return status_failure(answer.failure);
  } catch (const std::exception& e) {
    asyncdetail::err_line(std::string("create_task exception:") + e.what());
  } catch (...) {
    asyncdetail::err_line("create_task exception: unknown");
  }
  return status_of(TaskCreateStatus::ERROR);
}

std::map<task_key, TaskCreateStatus> ContainerAsyncMgr::create_tasks(std::vector<Task>& tasks) {
  // What arrived meanwhile is read with one wait for all, not at each task.
  collect_arrived();
  std::map<task_key, TaskCreateStatus> out;
  for (const auto& t : tasks) {
    task_key key(t.name_, t.cmd_);
    out[key] = create_task(t);
  }
  return out;
}

void ContainerAsyncMgr::garbage_collect(std::vector<Container>& current,
                                        std::vector<Container>& targets) {
  // One look-up per entry, not a walk of the map per name: a pass stays
  // linear in the instances however many the host has.
  std::unordered_set<std::string_view> listed;
  listed.reserve(current.size() + targets.size());
  for (const auto* list : {&current, &targets})
    for (const auto& c : *list) listed.insert(c.name_);
  async_map dropped;
  for (auto it = m_.begin(); it != m_.end();) {
    auto next = std::next(it);
    if (!listed.count(it->first.first)) dropped.insert(m_.extract(it));
    it = next;
  }
  // What is left is the work of instances in neither list: each running
  // child ends with every process of its session (a creation makes no
  // instance nobody wants), then its read end closes with the entry.
  for (auto& [key, entry] : dropped) {
    if (!entry) continue;
    if (auto* running = std::get_if<ContainerAsyncPtr>(&entry->outcome_); running && *running)
      asyncdetail::end_with_session((*running)->pidfd, (*running)->pid);
  }
}

int ContainerAsyncMgr::end_earlier_creations(const std::string& creating_dir, const std::vector<Container>& current,
                                             const std::vector<Container>& targets) {
  std::set<std::pair<int, unsigned long long>> own;
  std::set<std::string> creating;
  for (const auto& [key, entry] : m_) {
    if (!entry) continue;
    auto* running = std::get_if<ContainerAsyncPtr>(&entry->outcome_);
    if (!running || !*running) continue;
    own.insert({(*running)->pid, (*running)->start_ticks});
    // One that has answered (pending: it found the earlier creation's
    // container) runs for nothing: the earlier one goes on and finishes it.
    if (key.second == Command::Create && !answered(**running)) creating.insert(key.first);
  }
  std::set<std::string> listed;
  for (const auto* list : {&current, &targets})
    for (const auto& c : *list) listed.insert(c.name_);
  // The creation label each listed container carries, checked or not.
  std::map<std::string, std::string> made_by;
  for (const auto& c : current) {
    auto label = c.labels_.find(kCreationLabel);
    made_by[c.name_] = label != c.labels_.end() ? label->second : c.unchecked_creation_label_;
  }
  int ended = 0;
  for (const auto& p : creations_in_progress(creating_dir)) {
    if (own.count({p.pid, p.start_ticks})) continue;
    const bool dropped = !listed.count(p.instance);
    if (!dropped && !creating.count(p.instance)) continue;
    // It has made the instance's container: this run's creation, however long
    // its existence check takes, can only answer pending, or make it again
    // once that creation is gone.
    if (!dropped) {
      auto made = made_by.find(p.instance);
      if (made != made_by.end() && !made->second.empty() &&
          made->second == creation_label_value(p.pid, p.start_ticks))
        continue;
    }
    get_deflog()->warn("!{} ending the creation (process {}) an earlier run of the daemon left: {}", p.instance, p.pid,
                       dropped ? "the instance is in neither list" : "this run creates it");
    asyncdetail::end_recorded(p.pid, p.start_ticks);
    ++ended;
  }
  return ended;
}

bool ContainerAsyncMgr::collect_(ContainerAsyncHandle& entry, Command kind, std::vector<int>* exiting) {
  auto* running = std::get_if<ContainerAsyncPtr>(&entry.outcome_);
  if (!running || !*running || !(*running)->unreadable.empty()) return false;
  ContainerResult r;
  switch (take_arrived(**running, r, exiting)) {
    case asyncdetail::Arrival::kNone:
      return false;
    case asyncdetail::Arrival::kResult:
      // The handle goes, and with it the pipe and the pidfd.
      entry.outcome_ = r;
      entry.reported_ = false;
      break;
    case asyncdetail::Arrival::kUnreadable: {
      // Its time-out (5000 s for a creation) is no wait for a step that is
      // over: it failed, and goes again after the usual delay.
      const std::string why = (*running)->unreadable;
      const pid_t pid = (*running)->pid;
      const ContainerResult failed = ended_without_result(entry.input_, kind, now_seconds());
      entry.outcome_ = failed;
      entry.reported_ = false;
      asyncdetail::err_line("child " + std::to_string(pid) + " of " + std::string(command_name(kind)) +
                            " ended without a result (" + why + "): a failed attempt, " +
                            std::to_string(failed.failure.retries_left) + " retries left");
      break;
    }
  }
  const auto i = static_cast<std::size_t>(kind);
  if (i < ended_.size()) ++ended_[i];
  return true;
}

void ContainerAsyncMgr::collect_arrived() {
  // One poll for all running children: a pipe turns readable with its
  // result (or end of file), a pidfd once its child has exited; only those
  // are read.
  std::vector<pollfd> fds;
  std::vector<async_map::value_type*> polled;
  for (auto& kv : m_) {
    auto* running = kv.second ? std::get_if<ContainerAsyncPtr>(&kv.second->outcome_) : nullptr;
    if (!running || !*running || !(*running)->unreadable.empty() || (*running)->fd.get() < 0) continue;
    fds.push_back({(*running)->fd.get(), POLLIN, 0});
    fds.push_back({(*running)->pidfd, POLLIN, 0});  // -1: left out by poll
    polled.push_back(&kv);
  }
  if (polled.empty()) return;
  int n = 0;
  do n = ::poll(fds.data(), fds.size(), 0);
  while (n < 0 && errno == EINTR);
  // Every child collected now is signalled before any is waited for: many
  // steps ending at once cost the loop one short wait, not one each.
  std::vector<int> exiting;
  for (std::size_t i = 0; i < polled.size(); ++i)
    if (n < 0 || fds[2 * i].revents || fds[2 * i + 1].revents)
      collect_(*polled[i]->second, polled[i]->first.second, &exiting);
  asyncdetail::await_exits(exiting);
  for (int fd : exiting) ::close(fd);
}

std::size_t ContainerAsyncMgr::newly_ended(Command kind) {
  collect_arrived();
  const auto i = static_cast<std::size_t>(kind);
  if (i >= ended_.size()) return 0;
  return std::exchange(ended_[i], 0);
}

ContainerResult ended_without_result(const ContainerResult& input, Command kind, double now) {
  switch (kind) {
    case Command::Create:
      return next_failure(input, CCreateFailure, 3, 50.0, 1.0, now);
    case Command::Stop:
      return apply_failure_rule(-1, input, CStopFailure, now);
    case Command::Destroy:
      return apply_failure_rule(-1, input, CRMFailure, now);
    case Command::Start:
    case Command::SSHPubkey:
      break;
  }
  // A key installation has no failure of its own: it counts as a start's.
  return next_failure(input, CStartFailure, 3, 50.0, 1.0, now);
}

std::vector<task_key> containsKey1(const async_map& map, const std::string& name) {
  std::vector<task_key> keys;
  for (auto it = map.lower_bound(task_key(name, Command::Create));
       it != map.end() && it->first.first == name; ++it)
    keys.push_back(it->first);
  return keys;
}

}  // namespace tarn
