// Runs instance command steps in forked children, at most one child per
// (instance, command kind), and collects their results through pipes.
//
// Owned by the daemon object, used by the instance diff on the main thread
// only (no locks). Every message of the manager goes to standard error.
//
// The daemon ignores SIGCHLD, so the kernel reaps a child the moment it
// exits and its number may then name any later process. So a child never
// exits on its own once started: the manager takes a pidfd of it before it
// runs anything, and after its step it waits, holding its number (and with
// it its session's), until the manager has read its result and lets it go,
// or ends it with its session. Every signal of the manager goes through that
// pidfd, and a session is ended only while its leader still runs. A waiting
// child whose daemon is gone ends by itself (it has no one to collect it).
// A child ends with _exit or a signal, so the daemon's exit handlers, static
// destructors and unflushed stdio never run twice.
//
// A result is read as soon as it has arrived (collect_arrived, at every pass
// of the main loop and of the instance diff), kept in its entry until its
// task is derived again, and its child let go: finished work holds no child
// and no descriptor, however long its instance lives.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/spawn.h"
#include "instances/Command.h"
#include "instances/ContainerResult.h"
#include "instances/Task.h"
#include "instances/records.h"

namespace tarn {

namespace asyncdetail {
// One line on standard error in one write, without stdio (safe in a child).
void err_line(const std::string& text) noexcept;
// What every child of the manager does first: a session of its own (so
// every program it starts, each leading its own process group, can be found
// and ended with it), a reaper of its orphaned descendants (so one that left
// the session is still found below it), the controller link closed, the
// default SIGCHLD for the runners it uses.
void child_start() noexcept;
// Flushes the loggers and stdio of a child.
void child_flush() noexcept;
// Flushes the loggers and stdio of a child, then _exit(status).
[[noreturn]] void child_exit(int status) noexcept;
// What a child of the manager does once its result is in its pipe (or it
// has none): waits, keeping its number, until the manager lets it go or its
// daemon `parent` is gone; it waits as a small program of its own (sleep),
// holding none of the daemon's memory.
[[noreturn]] void child_hold(pid_t parent) noexcept;
// Before fork: flush what the parent has buffered, so no child writes it out
// again.
void parent_before_fork() noexcept;
// A process's start time from /proc, 0 when it cannot be read.
unsigned long long start_ticks_of(pid_t pid) noexcept;
// Whether the process behind `pidfd` has not ended (a stopped one runs).
bool runs(int pidfd) noexcept;
// Lets a child whose result was read go: SIGKILL through its pidfd, no wait.
void release(int pidfd) noexcept;
// Waits until every process behind `pidfds` has exited, all within one short
// bound (2 s, which only guards the main loop), so that no later look at the
// process table takes a child let go or ended for work still running.
void await_exits(const std::vector<int>& pidfds) noexcept;
inline void await_exit(int pidfd) noexcept { await_exits({pidfd}); }
// Ends the process behind `pidfd` (number `pid`, the leader of a session of
// its own) with every process of its session and every descendant of one:
// stopped first, so it starts nothing more, and killed last, so its number
// and its session's stay its own while the session is ended. One that has
// ended already is left alone with whatever its session still holds: its
// number may name another process's session by now.
void end_with_session(int pidfd, pid_t pid) noexcept;
// The same for a process known by its number and start time (a creation an
// earlier run of the daemon left): through a pidfd opened before the start
// time is checked, so it is the process meant or nothing.
void end_recorded(pid_t pid, unsigned long long start_ticks) noexcept;
}  // namespace asyncdetail

// An owning file descriptor; -1 when empty. Closing prints "closing fd: N".
class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  FD(FD&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FD& operator=(FD&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() { reset(); }

  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ < 0) return;
    asyncdetail::err_line("closing fd: " + std::to_string(fd_));
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One forked child that will deliver a result; held through a shared_ptr.
// Releasing it closes the read end and the pidfd and signals nothing: a
// child whose result was read was let go by close(), and the manager ends
// the others where an entry is dropped or replaced.
template <class R>
struct AsyncHandle {
  int pid = -1;
  FD fd;
  // Set once the pipe can yield no result any more (why, as close() throws
  // it); the child has then been ended and both descriptors closed.
  std::string unreadable;
  // The child's start time (clock ticks after boot), 0 when unknown: what
  // the creations' records name it by.
  unsigned long long start_ticks = 0;
  // A pidfd taken while the child waited for it, so it names the child and
  // no later process; -1 when none.
  int pidfd = -1;

  AsyncHandle() = default;
  AsyncHandle(const AsyncHandle&) = delete;
  AsyncHandle& operator=(const AsyncHandle&) = delete;
  ~AsyncHandle() { close_pidfd(); }
  void close_pidfd() {
    if (pidfd >= 0) ::close(pidfd);
    pidfd = -1;
  }
};

// Runs fn(arg) in a forked child whose result comes back through a pipe as
// the raw bytes of R. Throws std::runtime_error("Failed to create pipe.") or
// ("Failed to fork."). The child leads its own session (and group), which it
// makes as its first step once the parent holds its pidfd.
template <class R, class A>
std::shared_ptr<AsyncHandle<R>> create_async1(const std::function<R(A)>& fn, A arg) {
  static_assert(std::is_trivially_copyable_v<R>);
  static_assert(sizeof(R) <= PIPE_BUF, "a result must arrive in one atomic write");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Failed to create pipe.");
  FD read_end(fds[0]);
  FD write_end(fds[1]);
  // The read end never blocks the main loop: a process forked meanwhile by
  // another thread may still hold the write end after the child is gone.
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
  // The child waits on this pipe until the parent holds its pidfd: until
  // then it cannot end, so the pidfd cannot name another process.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("Failed to create pipe.");

  const pid_t parent = ::getpid();
  asyncdetail::parent_before_fork();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(go[0]);
    ::close(go[1]);
    throw std::runtime_error("Failed to fork.");
  }
  if (pid == 0) {
    ::close(go[1]);
    char byte = 0;
    ssize_t got = 0;
    do got = ::read(go[0], &byte, 1);
    while (got < 0 && errno == EINTR);
    ::close(go[0]);
    if (got != 1) ::_exit(1);  // the parent could not name it: it runs nothing
    asyncdetail::child_start();
    read_end.reset();
    std::optional<R> result;
    try {
      result = fn(std::move(arg));
    } catch (const std::exception& e) {
      asyncdetail::err_line(std::string("Exception from child process: ") + e.what());
    } catch (...) {
      asyncdetail::err_line("Exception from child process: unknown");
    }
    // Nothing is left to write once the result can be read: the manager
    // lets a child go as soon as it has read it.
    asyncdetail::child_flush();
    if (result) {
      ssize_t n = ::write(write_end.get(), &*result, sizeof(R));
      if (n != static_cast<ssize_t>(sizeof(R))) {
        int err = errno;
        asyncdetail::err_line("Error writing to pipe: " + std::to_string(write_end.get()) +
                              "\nGot error: " + std::to_string(n < 0 ? err : 0));
      }
    }
    // Without a result the parent reads end of file.
    ::close(write_end.release());
    asyncdetail::child_hold(parent);
  }
  ::close(go[0]);
  auto h = std::make_shared<AsyncHandle<R>>();
  h->pid = pid;
  h->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (h->pidfd < 0) {
    // Without its go it reads end of file and ends, having run nothing.
    ::close(go[1]);
    throw std::runtime_error("Failed to fork.");
  }
  // The creations' records name it by its start time: without it, it could
  // be taken for another process's (an earlier run's creation), so it runs
  // nothing, as without its pidfd.
  h->start_ticks = asyncdetail::start_ticks_of(pid);
  if (h->start_ticks == 0) {
    ::close(go[1]);
    throw std::runtime_error("Failed to fork.");
  }
  h->fd = FD(read_end.release());
  {
    // A child killed from outside meanwhile must not take the daemon along.
    SigpipeGuard no_sigpipe;
    const char byte = 'g';
    ssize_t sent = 0;
    do sent = ::write(go[1], &byte, 1);
    while (sent < 0 && errno == EINTR);
  }
  ::close(go[1]);
  return h;
}

namespace asyncdetail {
enum class Arrival { kNone, kResult, kUnreadable };
}  // namespace asyncdetail

// Reads, without waiting, what the child of `h` has delivered. A whole
// result goes to `out` and the child is let go. A pipe that can yield no
// result any more (end of file, a partial record, a read error, a child
// that ended without one) makes the handle unreadable: the child ends with
// its session and both descriptors close. kNone: the child still runs (a
// handle without a pidfd cannot tell, and counts as running until its
// time-out). A child let go or ended is waited for here, or, with `exiting`,
// its pidfd moves there for the caller to wait for it with others (one wait
// for all) and close.
template <class R>
asyncdetail::Arrival take_arrived(AsyncHandle<R>& h, R& out, std::vector<int>* exiting = nullptr) {
  using asyncdetail::Arrival;
  if (!h.unreadable.empty()) return Arrival::kUnreadable;
  if (h.fd.get() < 0) return Arrival::kNone;
  R result{};
  size_t got = 0;
  bool eof = false;
  bool failed = false;
  auto* bytes = reinterpret_cast<unsigned char*>(&result);
  while (got < sizeof(R)) {
    ssize_t n = ::read(h.fd.get(), bytes + got, sizeof(R) - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      asyncdetail::err_line("Error while reading pipe [" + std::to_string(h.fd.get()) + "]: " + std::to_string(errno));
      failed = true;
    }
    eof = n == 0;
    break;
  }
  // A child let go or ended is waited for before the caller looks again.
  auto gone = [&h, exiting] {
    if (exiting && h.pidfd >= 0) {
      exiting->push_back(h.pidfd);
      h.pidfd = -1;
    } else {
      asyncdetail::await_exit(h.pidfd);
    }
  };
  if (got == sizeof(R)) {
    asyncdetail::release(h.pidfd);
    gone();
    out = result;
    return Arrival::kResult;
  }
  if (failed) {
    h.unreadable = "Invalid pipe.";
  } else {
    if (got == 0 && !eof && (h.pidfd < 0 || asyncdetail::runs(h.pidfd))) return Arrival::kNone;
    asyncdetail::err_line(got == 0 ? "End of file reached, read failed. "
                                   : "Partial result of " + std::to_string(got) + " bytes, read failed. ");
    h.unreadable = "Broken pipe.";
  }
  // Its step is over: nothing of it may go on waiting or running.
  asyncdetail::end_with_session(h.pidfd, h.pid);
  gone();
  h.fd.reset();
  h.close_pidfd();
  return Arrival::kUnreadable;
}

// The child's result once it has ended, after which the child is let go.
// Throws std::runtime_error("Invalid or unfinished task.") while it runs
// without a result, ("Broken pipe.") when fewer than the result's bytes
// arrived and no more can come (end of file, a partial record, a child that
// ended without one), ("Invalid pipe.") on a read error. Does not release
// the handle.
template <class R>
R close(const std::shared_ptr<AsyncHandle<R>>& h) {
  using asyncdetail::Arrival;
  if (!h) throw std::runtime_error("Invalid or unfinished task.");
  R result{};
  switch (take_arrived(*h, result)) {
    case Arrival::kResult:
      return result;
    case Arrival::kUnreadable:
      throw std::runtime_error(h->unreadable);
    case Arrival::kNone:
      break;
  }
  throw std::runtime_error("Invalid or unfinished task.");
}

using ContainerAsyncPtr = std::shared_ptr<AsyncHandle<ContainerResult>>;

// The manager's record of one task.
struct ContainerAsyncHandle {
  double start_time_ = 0;  // when the current or last child was started
  std::variant<ContainerResult, ContainerAsyncPtr> outcome_;
  // The failure reporter has been called for the stored exhausted result.
  bool reported_ = false;
  // What the current or last child was started with: a child that ends
  // without a result fails from there.
  ContainerResult input_{};
};

// The result of a step whose child ended without one (killed from outside,
// crashed, threw): a failed attempt of kind `kind` after `input`, with the
// retries and delay of that kind's own failures, so it is started again
// after the usual delay and its retries run out as a failing step's do.
ContainerResult ended_without_result(const ContainerResult& input, Command kind, double now);

using task_key = std::pair<std::string, Command>;
using async_map = std::map<task_key, std::optional<ContainerAsyncHandle>>;

class ContainerAsyncMgr {
 public:
  // Answers one derived task: starts its step, collects a finished child,
  // restarts after a result, a retry time or a time-out, reports a used-up
  // failure. A pipe or fork failure for a key without a running or stored
  // outcome leaves as std::runtime_error.
  TaskCreateStatus create_task(Task task);
  // collect_arrived(), then create_task for each task in order; a later task
  // of the same key overwrites the earlier status. Exceptions are not caught.
  std::map<task_key, TaskCreateStatus> create_tasks(std::vector<Task>& tasks);
  // Drops the entries of names in neither list; their running children end
  // first, each with every process of its session.
  void garbage_collect(std::vector<Container>& current, std::vector<Container>& targets);
  // Creations that an earlier run of the daemon started and left running
  // (the service keeps its children over a restart), found by their files
  // under `creating_dir`: each ends with every process of its session when
  // its instance is in neither list, or once a creation of this run runs
  // for it (two creations of one instance must not race), unless `current`
  // shows the instance's container carrying that creation's own creation
  // label: it has made the container and goes on to finish it. Returns how
  // many.
  int end_earlier_creations(const std::string& creating_dir, const std::vector<Container>& current,
                            const std::vector<Container>& targets);
  // Reads every result that has arrived and keeps it in its entry, where
  // the next derivation of its task acts on it as on one read then; the
  // child is let go. A child that ended without a readable result is ended
  // with its session, and its entry keeps a failed attempt
  // (ended_without_result). Either way the entry keeps no descriptor. One
  // poll of all running children; those collected are all signalled first,
  // then waited for together.
  void collect_arrived();
  // collect_arrived(), then how many steps of command `kind` ended (with a
  // result or without) since the last call, each counted once. The loop
  // looks at the creations between passes, so a created instance is started
  // without waiting for the next timed diff.
  std::size_t newly_ended(Command kind);

  async_map m_;

 private:
  TaskCreateStatus start_(async_map::iterator it, const Task& task, const ContainerResult& input);
  // Collects the child of `entry` once its step is over; true when it was
  // collected now. With `exiting`, take_arrived's.
  bool collect_(ContainerAsyncHandle& entry, Command kind, std::vector<int>* exiting = nullptr);

  // Steps ended since newly_ended() last asked, by command kind.
  std::array<std::size_t, COMMAND_COUNT> ended_{};
};

// The keys of `name` in map order.
std::vector<task_key> containsKey1(const async_map& map, const std::string& name);

}  // namespace tarn
