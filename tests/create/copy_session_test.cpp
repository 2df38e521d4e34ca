// Copy sessions end to end (see copy_access_rig.h): when a session ends,
// every process and slot of it, and what it leaves in the instance's log.
// Sessions end with their client, after the idle time, and once the
// instance they serve left what their key reaches.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <functional>

#include "instances/lifecycle.h"
#include "tests/create/copy_access_rig.h"

namespace {

using namespace copy_test;

// How often `part` occurs in `text`.
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Whether the process of pidfd `fd` has ended.
bool ended_fd(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// One key on two instances of the engine, and the last of them, whose script
// the keys file runs, destroyed: copies into the other still land, at once
// and after the daemon's rewrite once the instance left docker's listing.
TEST_F(CopyAccessRig, AGoneCarrierNeverCutsAnotherCarriersCopies) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  std::vector<Container> currents;
  engine_instances(guard, 2, currents);
  if (HasFatalFailure()) return;
  const std::string key = make_key("k1");
  const std::string kept = currents[0].name_, gone = currents[1].name_;
  const std::vector<Container> targets = {target(kept, key), target(gone, key)};
  tarn::CopyAccessRewrites rewrites;
  rewrites.rewrite(targets, currents, keys_, D_);
  ASSERT_NE(read_file(keys_).find("_" + gone + "_bwrap.sh"), std::string::npos);

  ASSERT_EQ(rig::run({"docker", "rm", "-f", gone}), 0);
  write_file(root_ + "/src/a", "a\n");
  std::string out;
  EXPECT_EQ(rsync("k1", root_ + "/src/a HOST::" + kept + "/", &out), 0) << out;
  EXPECT_EQ(read_file(currents[0].writeable_path_ + "/a"), "a\n");

  // The daemon's next listing lacks the instance: copy access is rewritten.
  currents.pop_back();
  EXPECT_TRUE(rewrites.listing_changed(targets, currents));
  rewrites.rewrite(targets, currents, keys_, D_);
  EXPECT_EQ(read_file(keys_).find(gone), std::string::npos);
  EXPECT_FALSE(rewrites.listing_changed(targets, currents));
  write_file(root_ + "/src/b", "b\n");
  EXPECT_EQ(rsync("k1", root_ + "/src/b HOST::" + kept + "/", &out), 0) << out;
  EXPECT_EQ(read_file(currents[0].writeable_path_ + "/b"), "b\n");
}

// Copy access with a short idle time.
class ShortIdleCopyAccessRig : public CopyAccessRig {
 protected:
  ShortIdleCopyAccessRig() { idle_ = 2; }
};

// A session silent for the idle time ends with its sandbox: one whose client
// never sent anything (sshd's bound), and one whose client went silent once
// it had chosen its module (rsync's own, seen on the script alone).
TEST_F(ShortIdleCopyAccessRig, IdleSessionsEnd) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.118", key)}, {instance("C.118")}, keys_, D_, idle_);
  const std::string conf = conf_of(key, "C.118");
  Client c = connect_idle("k1", "silent");
  ASSERT_TRUE(await([&] { return rsyncs_of(conf).size() == 1 || ended(c); })) << read_file(c.log);
  EXPECT_TRUE(await([&] { return ended(c); })) << "a silent session still runs";
  EXPECT_TRUE(await([&] { return rsyncs_of(conf).empty(); }));
  ::close(c.in);

  int fd[2];
  ASSERT_EQ(::pipe2(fd, O_CLOEXEC), 0);
  const std::string script = D_ + tarn::rsync_key_id(*tarn::parse_public_key(key)) + "_C.118_bwrap.sh";
  Client direct;
  direct.pid = rig::spawn_logged({"/bin/bash", script}, root_ + "/direct.log", fd[0]);
  clients_.push_back(direct.pid);
  ::close(fd[0]);
  const std::string hello = "@RSYNCD: 32.0 md5\nC.118\n";
  ASSERT_EQ(::write(fd[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  EXPECT_TRUE(await([&] { return ended(direct); })) << "a session silent after its module still runs";
  EXPECT_THAT(read_file(D_ + "instance_extra_logs/C.118"), HasSubstr("timeout"));
  ::close(fd[1]);
}

// The files below `dir` with their sizes, one "SIZE PATH" a line.
std::string received(const std::string& dir) {
  std::string out;
  rig::sh("find " + dir + " -type f -printf '%s %p\\n'", &out);
  return out;
}

// Whether `waits` (wchan texts) shows a wait in a FIFO's open, or in a write
// to a full pipe.
bool in_fifo_open(const std::string& waits) {
  return waits.find("wait_for_partner") != std::string::npos || waits.find("fifo_open") != std::string::npos;
}
bool in_pipe_write(const std::string& waits) { return waits.find("pipe_write") != std::string::npos; }

// Ways a renter leaves the sandboxed rsync unable to make progress: a FIFO
// as its file list (rsync -a carries FIFOs into an instance), a FIFO swapped
// in for a file during a download, a log reader that stopped (rsync's log
// lines fill the pipe). Whatever it waits in, once the client leaves the
// whole session ends within seconds: every process of the sandbox and of
// the script, the key's slot, the connection's pipe and its directory. What
// the log reader was given stays in the instance's log ("rsync on", when
// rsync said it), unless the reader itself stopped.
TEST_F(CopyAccessRig, ASessionEndsWithItsClientWhateverRsyncWaitsIn) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.122", key)}, {instance("C.122")}, keys_, D_);
  const std::string conf = conf_of(key, "C.122"), w = W("C.122"), out = root_ + "/out/";
  // A client whose data reaches the connection once the gate was opened.
  const std::string gate = root_ + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  write_file(root_ + "/gated.sh",
             "#!/bin/sh\n{ cat " + gate + " >/dev/null; exec cat; } | exec " + ssh("k1") + " \"$@\"\n");
  ASSERT_EQ(::chmod((root_ + "/gated.sh").c_str(), 0755), 0);

  struct Row {
    const char* what;
    std::function<void()> prepare;
    std::string rsh, args;
    std::function<void(pid_t client)> meanwhile;
    std::function<bool(const std::string&)> stuck;  // of the sandbox's waits
    std::string receives;  // where the client's download lands, if it has one
    bool logs;             // rsync's "rsync on" line reaches the log (rsync
                           // opens its file list before it says it)
  };
  const Row rows[] = {
      {"a FIFO as its file list", [&] { ASSERT_EQ(::mkfifo((w + "/list").c_str(), 0644), 0); }, ssh("k1"),
       "-a --files-from=:list HOST::C.122/ " + out + "list/", nullptr, in_fifo_open, "", false},
      {"a FIFO swapped in for a file during a download",
       [&] {
         ASSERT_EQ(::mkdir((w + "/dl").c_str(), 0755), 0);
         write_file(w + "/dl/a", "");
         ASSERT_EQ(::truncate((w + "/dl/a").c_str(), 64 << 20), 0);
         write_file(w + "/dl/b", "b\n");
       },
       ssh("k1"), "-a HOST::C.122/dl/ " + out + "dl/",
       [&](pid_t client) {
         // Once a's data arrives the file list (b a file) has been sent.
         ASSERT_TRUE(await([&] { return !names_from(out + "dl", ".a.").empty(); })) << listed(session_processes());
         ::kill(-client, SIGSTOP);
         ASSERT_EQ(::unlink((w + "/dl/b").c_str()), 0);
         ASSERT_EQ(::mkfifo((w + "/dl/b").c_str(), 0644), 0);
         ::kill(-client, SIGCONT);
       },
       in_fifo_open, out + "dl", true},
      {"a log reader that stopped",
       [&] {
         ASSERT_EQ(::mkdir((root_ + "/src/many").c_str(), 0755), 0);
         for (int i = 0; i < 3000; ++i) write_file(root_ + "/src/many/" + std::to_string(i), "");
       },
       root_ + "/gated.sh", "-a " + root_ + "/src/many/ HOST::C.122/many/",
       [&](pid_t) {
         pid_t reader = -1;
         ASSERT_TRUE(await([&] { return (reader = log_reader()) > 0; })) << listed(session_processes());
         ASSERT_EQ(::kill(reader, SIGSTOP), 0);
         const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ::close(fd);
       },
       in_pipe_write, "", false},
  };
  int n = 0, logged = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.prepare();
    if (HasFatalFailure()) return;
    const std::string tag = "stuck" + std::to_string(++n);
    const pid_t client = spawn_rsync(row.rsh, row.args, tag);
    ASSERT_GT(client, 0);
    if (row.meanwhile) row.meanwhile(client);
    if (HasFatalFailure()) return;
    // Until the sandbox waits, as long as the download still moves (the rest
    // of a large file comes first, slowly on a loaded machine).
    ASSERT_TRUE(await_moving([&] { return row.stuck(waits_of(conf)); },
                             [&] { return row.receives.empty() ? "" : received(row.receives); }, 60))
        << "waits: " << waits_of(conf) << "\nclient: " << read_file(root_ + "/client-" + tag + ".log")
        << group_waits(client) << "sessions:\n" << listed(session_processes()) << "received: " << received(out)
        << "sshd:\n" << read_file(root_ + "/sshd.log");
    const std::string run = run_dir_of(log_reader());
    ASSERT_NE(run, "");
    EXPECT_FALSE(slots_free(key));

    ::kill(-client, SIGKILL);
    reap(client);
    // Within a second, and the reader's time to write out what it was given.
    EXPECT_TRUE(await([&] { return session_processes().empty() && slots_free(key) && !exists(run); }, 30))
        << listed(session_processes()) << "slots free: " << slots_free(key) << "; " << run
        << (exists(run) ? " stays" : " gone");
    for (const auto& [pid, cmd] : session_processes()) ::kill(pid, SIGKILL);
    tarn::remove_tree(run);
    logged += row.logs;
    EXPECT_EQ(occurrences(read_file(D_ + "instance_extra_logs/C.122"), "rsync on C.122/"), logged);
  }
}

// A session whose client stays but that makes no progress ends within the
// idle time whatever rsync waits in (here a FIFO as its file list, which
// rsync's own timeout does not cover), with an sshd whose own bounds are
// far off; its client learns that it ended.
TEST_F(CopyAccessRig, AStuckSessionWhoseClientStaysEndsAfterTheIdleTime) {
  const std::string key = make_key("k1");
  const int idle = 2;
  tarn::update_rsync({target("C.123", key)}, {instance("C.123")}, keys_, D_, idle);
  const std::string conf = conf_of(key, "C.123");
  ASSERT_EQ(::mkfifo((W("C.123") + "/list").c_str(), 0644), 0);
  const pid_t client = spawn_rsync(ssh("k1"), "-a --files-from=:list HOST::C.123/ " + root_ + "/out/", "idle");
  ASSERT_GT(client, 0);
  ASSERT_TRUE(await([&] { return in_fifo_open(waits_of(conf)); }))
      << "waits: " << waits_of(conf) << "\nclient: " << read_file(root_ + "/client-idle.log");
  const std::string run = run_dir_of(log_reader());
  ASSERT_NE(run, "");
  EXPECT_TRUE(await([&] { return session_processes().empty() && slots_free(key) && !exists(run); }, 30))
      << listed(session_processes());
  if (exists(run)) tarn::remove_tree(run);  // what a session that still ran left
  int status = -1;
  const bool ended = await([&] { return ::waitpid(client, &status, WNOHANG) == client; }, 30);
  EXPECT_TRUE(ended);
  if (ended) forget(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
}

// A session that logs more than the log pipe holds while the log's file
// system is full ends normally: its copy lands and is reported, its lines
// are dropped, never waited on.
TEST_F(CopyAccessRig, ASessionLoggingIntoAFullFileSystemEndsNormally) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.124", key)}, {instance("C.124")}, keys_, D_);
  rig::SmallFs logs(D_ + "instance_extra_logs", "64k");
  ASSERT_TRUE(logs.mounted);
  write_file(logs.dir + "/C.124", "");
  logs.fill("filler");
  ASSERT_EQ(::mkdir((root_ + "/src/many").c_str(), 0755), 0);
  for (int i = 0; i < 3000; ++i) write_file(root_ + "/src/many/" + std::to_string(i), "");
  std::string out;
  // Bounded: a session that waits on its log never ends by itself.
  EXPECT_EQ(rsync("k1", "-a " + root_ + "/src/many/ HOST::C.124/many/", &out, "root", 120), 0) << out;
  EXPECT_TRUE(exists(W("C.124") + "/many/2999"));
  EXPECT_EQ(calls(), "C.124\n");
  EXPECT_EQ(read_file(logs.dir + "/C.124"), "");
  EXPECT_TRUE(await([&] { return session_processes().empty() && slots_free(key); }, 10))
      << listed(session_processes());
}

// The files (not rsync's temporary ones) in `dir`.
size_t files_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& name : names_from(dir, "")) n += name[0] != '.';
  return n;
}

// One key on two instances of the engine, each another renter's (anyone may
// put another's public key on their own instance): while the key's holder
// copies into its own, the other is destroyed. No process of the session
// passes for one of either instance (those Destroy ends, and those that keep
// a VM from starting), and the copy ends well with every file, though its
// log lines are far more than the log pipe holds.
TEST_F(CopyAccessRig, AnotherCarriersDestroyNeverTouchesACopy) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  std::vector<Container> currents;
  engine_instances(guard, 2, currents);
  if (HasFatalFailure()) return;
  const std::string key = make_key("k1");
  const Container &owner = currents[0], &other = currents[1];
  tarn::update_rsync({target(owner.name_, key), target(other.name_, key)}, currents, keys_, D_);
  constexpr size_t kFiles = 4000;
  ASSERT_EQ(::mkdir((root_ + "/src/many").c_str(), 0755), 0);
  for (size_t i = 0; i < kFiles; ++i) write_file(root_ + "/src/many/" + std::to_string(i), std::string(1024, 'x'));
  const std::string into = owner.writeable_path_ + "/many";
  // Some seconds long whatever the machine.
  const pid_t client =
      spawn_rsync(ssh("k1"), "-a --bwlimit=1000 " + root_ + "/src/many/ HOST::" + owner.name_ + "/many/", "mine");
  ASSERT_GT(client, 0);
  // Well into the copy, the client holds still while the other goes.
  ASSERT_TRUE(await_moving([&] { return files_in(into) >= 200; }, [&] { return files_in(into); }, 60))
      << read_file(root_ + "/client-mine.log") << listed(session_processes());
  ::kill(-client, SIGSTOP);
  const auto session = session_processes();
  ASSERT_NE(log_reader(), -1) << listed(session);
  for (const auto& c : currents)
    for (const char* program : {"rsync", "xrclone.py"})
      for (pid_t pid : tarn::instance_processes(c.name_, program))
        EXPECT_EQ(session.count(pid), 0u) << c.name_ << " " << program << ": " << pid << " " << session.at(pid);
  const std::string steps = tarn::lifecycle_dir();
  tarn::set_lifecycle_dir(root_);
  const tarn::ContainerResult destroyed = tarn::Destroy(tarn::ContainerResult::done(), other);
  tarn::set_lifecycle_dir(steps);
  EXPECT_EQ(destroyed.state, tarn::ContainerResult::DONE);
  ::kill(-client, SIGCONT);

  int status = -1;
  const bool ended = await_moving([&] { return ::waitpid(client, &status, WNOHANG) == client; },
                                  [&] { return files_in(into); }, 60);
  EXPECT_TRUE(ended) << files_in(into) << " files; waits: " << group_waits(client) << "sessions:\n"
                     << listed(session_processes());
  if (!ended) return;
  forget(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_file(root_ + "/client-mine.log");
  EXPECT_EQ(files_in(into), kFiles);
  EXPECT_EQ(calls(), owner.name_ + "\n");
}

// The /proc entries a trace of file calls (strace -e trace=%file) shows
// after the first read of a process's io file, during the watch's first
// look: how often each process's entries were named, and how many looks
// followed (each walks the sandbox from that first process's tasks).
struct WatchReads {
  std::map<std::string, size_t> per_process;
  size_t total = 0, looks = 0;
};
WatchReads watch_reads(const std::string& trace) {
  WatchReads r;
  std::string first;
  std::istringstream in(read_file(trace));
  for (std::string line; std::getline(in, line);) {
    for (size_t at = line.find("\"/proc/"); at != std::string::npos; at = line.find("\"/proc/", at + 1)) {
      const size_t b = at + 7, e = line.find_first_not_of("0123456789", b);
      if (e == b || e == std::string::npos || line[e] != '/') continue;
      const std::string pid = line.substr(b, e - b);
      const bool io = line.compare(e, 4, "/io\"") == 0;
      if (first.empty() && io) first = pid;
      if (first.empty()) continue;
      ++r.per_process[pid];
      ++r.total;
      r.looks += pid == first && line.compare(e, 7, "/task/\"") == 0;
    }
  }
  return r;
}

// A session's watch looks at its own processes only. Beside eight idle
// sessions of another key, each look of a session reads the entries of its
// sandbox's processes (two) and of its connection, and the same number of
// them whatever the host runs; never an entry of every process of the host.
TEST_F(CopyAccessRig, ASessionsWatchReadsOnlyItsOwnProcesses) {
  if (::access("/usr/bin/strace", X_OK) != 0) {
    if (rig::required()) FAIL() << "the watch's reads are counted with strace";
    GTEST_SKIP() << "the watch's reads are counted with strace";
  }
  const std::string mine = make_key("mine"), theirs = make_key("theirs");
  // A look every second.
  tarn::update_rsync({target("C.127", mine), target("C.128", theirs)}, {instance("C.127"), instance("C.128")}, keys_,
                     D_, 60);
  std::vector<Client> others;
  for (int i = 0; i < 8; ++i) others.push_back(connect_idle("theirs", "theirs" + std::to_string(i)));
  ASSERT_TRUE(await([&] { return rsyncs_of(conf_of(theirs, "C.128")).size() == 8; }, 240))
      << listed(session_processes());
  size_t host = 0;
  for (const auto& name : names_from("/proc", "")) host += name.find_first_not_of("0123456789") == std::string::npos;

  // The session, run directly under strace: its shell's own file calls
  // (not those of what it starts), its client silent.
  int fd[2];
  ASSERT_EQ(::pipe2(fd, O_CLOEXEC), 0);
  const std::string trace = root_ + "/watch.trace";
  const std::string script = D_ + tarn::rsync_key_id(*tarn::parse_public_key(mine)) + "_C.127_bwrap.sh";
  const pid_t tracer =
      rig::spawn_logged({"/usr/bin/strace", "-e", "trace=%file", "-o", trace, "/bin/bash", script}, root_ + "/watched.log",
                        fd[0]);
  ::close(fd[0]);
  ASSERT_GT(tracer, 0);
  clients_.push_back(tracer);
  const bool looked = await([&] { return watch_reads(trace).looks >= 4; }, 120);
  ::close(fd[1]);
  reap(tracer);
  ASSERT_TRUE(looked) << read_file(root_ + "/watched.log");
  const WatchReads r = watch_reads(trace);
  std::string seen;
  for (const auto& [pid, n] : r.per_process) seen += pid + ":" + std::to_string(n) + " ";
  EXPECT_LE(r.per_process.size(), 3u) << r.per_process.size() << " processes of " << host << " read: " << seen;
  // Each look: six calls for each of the two (its tasks, a task and its
  // children list, its io, its root), one for the connection, and two to
  // spare.
  EXPECT_LE(r.total, 15 * r.looks) << r.total << " reads in " << r.looks << " looks: " << seen;
  EXPECT_GT(host, 50u);
  for (auto& c : others) ::close(c.in);
  EXPECT_TRUE(await([&] { return session_processes().empty(); })) << listed(session_processes());
}

// A session into an instance that left what its key reaches ends (with the
// rewrite, or within seconds of an instance removed before any) whatever it
// was doing (here a download at 1 KiB/s of a 1 GiB file, days long), and
// frees its key, instance and host slots: a renter keeps no slot with
// sessions of instances it no longer has. Which instance a session serves is
// the one rsync chrooted into, never the path the client sent: sessions of
// the instance that left whose path names the instance still served, or no
// module, end the same; one of the instance still served whose path names
// the one that left goes on. A copy of the same key into an instance still
// served goes on and ends well with every file; it counts against the
// instance it chose, not the first carrier. An instance leaves when its
// target is dropped (the daemon's pass rewrites copy access before the
// instance is destroyed), when it is removed from the engine (before any
// rewrite), or when its key is taken from it (the key's holder keeps its own
// instance, which carries the key too).
TEST_F(CopyAccessRig, ASessionOfAnInstanceThatLeftEndsAndFreesItsSlots) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  std::vector<Container> engine;
  engine_instances(guard, 4, engine);
  if (HasFatalFailure()) return;
  const std::string key = make_key("k1"), other = make_key("k2");
  const std::string id = tarn::rsync_key_id(*tarn::parse_public_key(key));
  const Container& kept = engine.back();
  constexpr size_t kFiles = 3000;
  ASSERT_EQ(::mkdir((root_ + "/src/many").c_str(), 0755), 0);
  for (size_t i = 0; i < kFiles; ++i) write_file(root_ + "/src/many/" + std::to_string(i), std::string(1024, 'x'));
  struct Row {
    const char* what;
    std::function<void(const Container& gone, tarn::CopyAccessRewrites& rewrites)> leave;
  };
  const Row rows[] = {
      {"its target dropped",
       [&](const Container& gone, tarn::CopyAccessRewrites& rewrites) {
         const std::vector<Container> targets = {target(kept.name_, key)};
         EXPECT_TRUE(rewrites.listing_changed(targets, {gone, kept}));
         rewrites.rewrite(targets, {gone, kept}, keys_, D_);
       }},
      {"removed from the engine",
       [&](const Container& gone, tarn::CopyAccessRewrites&) {
         ASSERT_EQ(rig::run({"docker", "rm", "-f", gone.name_}), 0);
       }},
      {"its key taken from it",
       [&](const Container& gone, tarn::CopyAccessRewrites& rewrites) {
         const std::vector<Container> targets = {target(gone.name_, other), target(kept.name_, key)};
         EXPECT_TRUE(rewrites.listing_changed(targets, {gone, kept}));
         rewrites.rewrite(targets, {gone, kept}, keys_, D_);
       }},
  };
  std::string reported;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Container& gone = engine[static_cast<size_t>(n)];
    const std::string tag = std::to_string(++n);
    tarn::CopyAccessRewrites rewrites;
    rewrites.rewrite({target(gone.name_, key), target(kept.name_, key)}, {gone, kept}, keys_, D_);
    write_file(gone.writeable_path_ + "/big", "");
    ASSERT_EQ(::truncate((gone.writeable_path_ + "/big").c_str(), off_t{1} << 30), 0);
    const std::string out = root_ + "/out/" + tag, into = kept.writeable_path_ + "/many" + tag;
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    const pid_t download =
        spawn_rsync(ssh("k1"), "--bwlimit=1 HOST::" + gone.name_ + "/big " + out + "/", "down" + tag);
    ASSERT_GT(download, 0);
    ASSERT_TRUE(await([&] { return !names_from(out, ".big.").empty(); }, 120))
        << read_file(root_ + "/client-down" + tag + ".log") << listed(session_processes());
    // Downloads that stop after their arguments: two of the instance that
    // leaves, one naming the instance still served and one no module, and
    // one of the instance still served naming the one that leaves.
    Client named_kept = connect_download("k1", "named-kept" + tag, gone.name_, kept.name_ + "/big");
    Client unnamed = connect_download("k1", "unnamed" + tag, gone.name_, "big");
    Client into_kept = connect_download("k1", "into-kept" + tag, kept.name_, gone.name_ + "/big");
    for (Client* c : {&named_kept, &unnamed, &into_kept})
      ASSERT_TRUE(await([&] { return answered(*c) || ended(*c); }, 120) && !ended(*c))
          << read_file(c->log) << listed(session_processes());
    const pid_t copy = spawn_rsync(ssh("k1"), "-a --bwlimit=1000 " + root_ + "/src/many/ HOST::" + kept.name_ +
                                                  "/many" + tag + "/", "copy" + tag);
    ASSERT_GT(copy, 0);
    ASSERT_TRUE(await_moving([&] { return files_in(into) >= 100; }, [&] { return files_in(into); }, 60))
        << read_file(root_ + "/client-copy" + tag + ".log") << listed(session_processes());
    // Slots held: of the key, of the host, of the instance that leaves, of
    // the one still served. Each counts against the carrier it chose.
    auto held = [&] {
      return std::vector<int>{held_slots(id, tarn::kSessionsPerKey), held_slots("host", tarn::kSessionsPerHost),
                              held_slots(gone.name_, tarn::kSessionsPerInstance),
                              held_slots(kept.name_, tarn::kSessionsPerInstance)};
    };
    EXPECT_TRUE(await([&] { return held() == std::vector<int>{5, 5, 3, 2}; }, 30)) << ::testing::PrintToString(held());
    ::kill(-copy, SIGSTOP);

    row.leave(gone, rewrites);
    if (HasFatalFailure()) return;
    // The sessions of the instance that left end, and with them their
    // connections and clients; only the slots of the sessions of the one
    // still served are held.
    int status = -1;
    const bool ended_download = await([&] { return ::waitpid(download, &status, WNOHANG) == download; }, 60);
    EXPECT_TRUE(ended_download) << listed(session_processes());
    if (ended_download) forget(download);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (Client* c : {&named_kept, &unnamed})
      EXPECT_TRUE(await([&] { return ended(*c); }, 60)) << c->log << " still runs\n" << listed(session_processes());
    EXPECT_TRUE(await([&] { return held() == std::vector<int>{2, 2, 0, 2}; }, 60)) << ::testing::PrintToString(held());

    ::kill(-copy, SIGCONT);
    const bool copied = await_moving([&] { return ::waitpid(copy, &status, WNOHANG) == copy; },
                                     [&] { return files_in(into); }, 60);
    EXPECT_TRUE(copied) << files_in(into) << " files; waits: " << group_waits(copy) << "sessions:\n"
                        << listed(session_processes());
    if (!copied) return;
    forget(copy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << read_file(root_ + "/client-copy" + tag + ".log");
    EXPECT_EQ(files_in(into), kFiles);
    reported += kept.name_ + "\n";
    EXPECT_EQ(calls(), reported);
    // The session into the instance still served outlived the copy, and
    // ends with its client.
    EXPECT_TRUE(await([&] { return held() == std::vector<int>{1, 1, 0, 1}; })) << ::testing::PrintToString(held());
    EXPECT_FALSE(ended(into_kept)) << read_file(into_kept.log);
    ::close(into_kept.in);
    for (Client* c : {&named_kept, &unnamed}) ::close(c->in);
    EXPECT_TRUE(await([&] { return ended(into_kept); }));
    EXPECT_TRUE(await([&] { return session_processes().empty() && held() == std::vector<int>{0, 0, 0, 0}; }))
        << listed(session_processes()) << ::testing::PrintToString(held());
  }
}

// What the log reader was given stays in the instance's log when the session
// ends at once: an upload whose client is killed mid-way leaves rsync's
// "rsync to" line in the instance's log (and reports no copy), also when the
// reader, held still, had not read it before the sandbox ended. A held
// reader is resumed once the script has closed its end of the log pipe, the
// start of the few seconds it gives the reader; should the script have ended
// the reader before the test could resume it (a loaded machine), the round
// shows nothing and runs again.
TEST_F(CopyAccessRig, AKilledClientsUploadLeavesItsLinesInTheLog) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.141", key)}, {instance("C.141")}, keys_, D_);
  const std::string conf = conf_of(key, "C.141"), log = D_ + "instance_extra_logs/C.141";
  write_file(root_ + "/src/big", std::string(213 * 1000, 'x'));
  // A client whose data reaches the connection once the gate was opened.
  const std::string gate = root_ + "/gate";
  write_file(root_ + "/gated.sh",
             "#!/bin/sh\n{ cat " + gate + " >/dev/null; exec cat; } | exec " + ssh("k1") + " \"$@\"\n");
  ASSERT_EQ(::chmod((root_ + "/gated.sh").c_str(), 0755), 0);
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the reader held still until the sandbox ended" : "the reader running");
    for (int round = 1;; ++round) {
      ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
      const pid_t client = spawn_rsync(root_ + "/gated.sh", "--bwlimit=20 " + root_ + "/src/big HOST::C.141/", "up");
      ASSERT_GT(client, 0);
      pid_t reader = -1;
      ASSERT_TRUE(await([&] { return (reader = log_reader()) > 0; })) << listed(session_processes());
      // The reader, and the script that runs it, by their pidfds.
      ProcStat st;
      ASSERT_TRUE(proc_stat(std::to_string(reader), st));
      const int reader_fd = held ? static_cast<int>(::syscall(SYS_pidfd_open, reader, 0)) : -1;
      const int script_fd = held ? static_cast<int>(::syscall(SYS_pidfd_open, st.ppid, 0)) : -1;
      auto signal = [](int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; };
      if (held) {
        ASSERT_GE(reader_fd, 0);
        ASSERT_GE(script_fd, 0);
        ASSERT_TRUE(signal(reader_fd, SIGSTOP));
      }
      const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_TRUE(await([&] { return !names_from(W("C.141"), ".big.").empty(); }, 120))
          << read_file(root_ + "/client-up.log") << listed(session_processes());
      // rsync said "rsync to" before it made the file; a reader held still
      // has written none of it, nor will before it goes on.
      if (held) {
        EXPECT_EQ(read_file(log), "") << "the reader read before it was held";
      }
      ::kill(-client, SIGKILL);
      reap(client);
      bool resumed = true;
      if (held) {
        // The script's end of the log pipe (its descriptor 8) closes once
        // the sandbox ended, right before its wait for the reader.
        const std::string script_pipe = "/proc/" + std::to_string(st.ppid) + "/fd/8";
        EXPECT_TRUE(await([&] { return !exists(script_pipe) || ended_fd(script_fd); }, 30))
            << listed(session_processes());
        resumed = !ended_fd(reader_fd) && signal(reader_fd, SIGCONT);
        ::close(reader_fd);
        ::close(script_fd);
      }
      EXPECT_TRUE(await([&] { return session_processes().empty() && slots_free(key); }, 30))
          << listed(session_processes());
      ASSERT_EQ(::unlink(gate.c_str()), 0);
      if (!resumed) {
        ASSERT_LT(round, 3) << "the script ended the held reader before it could be resumed, " << round << " times";
        write_file(log, "");
        continue;
      }
      EXPECT_THAT(read_file(log), HasSubstr("rsync to C.141/"));
      EXPECT_EQ(calls(), "");
      write_file(log, "");
      break;
    }
  }
}

}  // namespace
