// Copy access end to end (see copy_access_rig.h) while renters change their
// instances: a key taken off an instance reaches it through no session,
// opened before or after, and one renter's change to its own instances never
// ends another renter's session into that renter's own instance.
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "tests/create/copy_access_rig.h"

namespace {

using namespace copy_test;

// The files (not rsync's temporary ones) in `dir`.
size_t files_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& name : names_from(dir, "")) n += name[0] != '.';
  return n;
}

class CopyAccessChangeRig : public CopyAccessRig {
 protected:
  // A remote shell whose connection is made at once but gets none of the
  // client's bytes (its greeting, the module's name) until open_gate(tag).
  std::string gated(const std::string& tag) {
    const std::string gate = root_ + "/gate-" + tag, script = root_ + "/gated-" + tag + ".sh";
    EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // ssh is the script itself, so its end is the connection's end for the
    // client.
    write_file(script, "#!/bin/bash\nexec " + ssh_of_ + " \"$@\" < <(cat " + gate + " >/dev/null; exec cat)\n");
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    return script;
  }
  void open_gate(const std::string& tag) {
    const int fd = ::open((root_ + "/gate-" + tag).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // 3,000 files of 1 KiB in src/many: some seconds at --bwlimit=1000.
  void many_files() {
    if (exists(root_ + "/src/many")) return;
    ASSERT_EQ(::mkdir((root_ + "/src/many").c_str(), 0755), 0);
    for (size_t i = 0; i < kFiles; ++i) write_file(root_ + "/src/many/" + std::to_string(i), std::string(1024, 'x'));
  }
  // A copy of src/many with `key` into `into` (below `name`), started and
  // held still once well under way.
  pid_t held_copy(const std::string& key, const std::string& name, const std::string& into, const std::string& tag) {
    const pid_t copy = spawn_rsync(ssh(key), "-a --bwlimit=1000 " + root_ + "/src/many/ HOST::" + name + "/" + into + "/", tag);
    EXPECT_GT(copy, 0);
    EXPECT_TRUE(await_moving([&] { return files_in(W(name) + "/" + into) >= 100; },
                             [&] { return files_in(W(name) + "/" + into); }, 60))
        << read_file(root_ + "/client-" + tag + ".log") << listed(session_processes());
    ::kill(-copy, SIGSTOP);
    return copy;
  }
  // Lets a held copy go on; whether it ended well with every file.
  bool finishes(pid_t copy, const std::string& dir, const std::string& tag) {
    ::kill(-copy, SIGCONT);
    int status = -1;
    const bool ended = await_moving([&] { return ::waitpid(copy, &status, WNOHANG) == copy; },
                                    [&] { return files_in(dir); }, 60);
    EXPECT_TRUE(ended) << files_in(dir) << " files; " << listed(session_processes());
    if (!ended) return false;
    forget(copy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << " " << read_file(root_ + "/client-" + tag + ".log");
    EXPECT_EQ(files_in(dir), kFiles);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && files_in(dir) == kFiles;
  }

  static constexpr size_t kFiles = 3000;
  std::string ssh_of_;  // the remote shell the gated ones run
};

// Renter A's instance carries renter B's key beside A's own; B's own
// instance carries it too. B holds sessions that have not named a module yet
// (their clients' bytes held back), and one copying into B's own instance. A
// takes B's key off: by the time the rewrite returns, the held sessions have
// ended, and what they then send, at once or seconds later, reaches nothing:
// no byte of A's file is read, nothing lands in A's instance. The copy into
// B's own instance, which had chosen it, goes on and ends well, and B's key
// still copies into B's instance, and into A's no more.
TEST_F(CopyAccessChangeRig, AKeyTakenOffAnInstanceReachesItThroughNoSessionOpenedBefore) {
  const std::string a = make_key("a"), b = make_key("b");
  ssh_of_ = ssh("b");
  const std::string A = "C.150", B = "C.151";
  const std::vector<Container> currents = {instance(A), instance(B)};
  tarn::CopyAccessRewrites rewrites;
  rewrites.rewrite({target(A, a + "\n" + b), target(B, b)}, currents, keys_, D_);
  const std::string conf = conf_of(b, B);
  const std::string secret(8 << 20, 's');
  write_file(W(A) + "/secret", secret);
  write_file(root_ + "/src/plant", "planted\n");
  many_files();
  if (HasFatalFailure()) return;

  const pid_t own = held_copy("b", B, "many", "own");
  if (HasFatalFailure()) return;
  const std::vector<std::string> own_rsyncs = rsyncs_of(conf);
  ASSERT_FALSE(own_rsyncs.empty());

  struct Held {
    std::string tag;
    bool download, at_once;
    pid_t pid = -1;
  };
  std::vector<Held> held = {{"down-now", true, true}, {"up-now", false, true}, {"down-later", true, false},
                            {"up-later", false, false}};
  for (auto& h : held) {
    const std::string rsh = gated(h.tag);
    ASSERT_EQ(::mkdir((root_ + "/out/" + h.tag).c_str(), 0755), 0);
    h.pid = spawn_rsync(rsh,
                        h.download ? "--inplace HOST::" + A + "/secret " + root_ + "/out/" + h.tag + "/"
                                   : "--inplace " + root_ + "/src/plant HOST::" + A + "/plant-" + h.tag,
                        h.tag);
    ASSERT_GT(h.pid, 0);
  }
  ASSERT_TRUE(await([&] { return rsyncs_of(conf).size() == own_rsyncs.size() + held.size(); }, 120))
      << listed(session_processes());

  rewrites.rewrite({target(A, a), target(B, b)}, currents, keys_, D_);
  // Ended by the rewrite itself: only the sandbox that chose B's instance
  // is left.
  std::vector<std::string> left = rsyncs_of(conf);
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = own_rsyncs;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want) << listed(session_processes());

  for (const auto& h : held)
    if (h.at_once) open_gate(h.tag);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (const auto& h : held)
    if (!h.at_once) open_gate(h.tag);
  for (const auto& h : held) {
    SCOPED_TRACE(h.tag);
    int status = -1;
    const bool ended = await([&] { return ::waitpid(h.pid, &status, WNOHANG) == h.pid; }, 60);
    EXPECT_TRUE(ended) << read_file(root_ + "/client-" + h.tag + ".log") << group_waits(h.pid)
                       << listed(session_processes());
    if (!ended) continue;
    forget(h.pid);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(root_ + "/client-" + h.tag + ".log");
    if (h.download) {
      const std::string got = root_ + "/out/" + h.tag + "/secret";
      EXPECT_TRUE(!exists(got) || read_file(got).empty()) << read_file(got).size() << " bytes of A's file read";
    }
  }
  EXPECT_EQ(files_in(W(A)), 1u) << "something landed in A's instance";
  EXPECT_TRUE(names_from(W(A), ".plant").empty()) << "something landed in A's instance";
  EXPECT_EQ(read_file(W(A) + "/secret"), secret);

  finishes(own, W(B) + "/many", "own");
  std::string out;
  write_file(root_ + "/src/a", "a\n");
  EXPECT_EQ(rsync("b", root_ + "/src/a HOST::" + B + "/", &out), 0) << out;
  EXPECT_EQ(read_file(W(B) + "/a"), "a\n");
  EXPECT_NE(rsync("b", root_ + "/src/a HOST::" + A + "/", &out), 0) << out;
  EXPECT_FALSE(exists(W(A) + "/a"));
  EXPECT_TRUE(await([&] { return session_processes().empty() && slots_free(b); })) << listed(session_processes());
}

// Renter M puts renter A's public key on M's instance, listed first (anyone
// may put another's public key on their own instance). A copy of A's key
// into A's own instance counts against A's instance once it chose it; while
// A's other key fills A's instance (two sessions an instance here), it
// counts against M's. M takes the key off its instance, or destroys it: A's
// copy into its own instance goes on and ends well. The bounds still hold
// for new sessions: one more of A's key finds A's instance full and is
// refused, saying why.
TEST_F(CopyAccessChangeRig, AnotherRentersChangeNeverEndsASessionIntoTheirOwnInstance) {
  const tarn::SessionBounds bounds{2, tarn::kSessionsPerHost};
  const std::string a1 = make_key("a1"), a2 = make_key("a2"), m = make_key("m");
  const std::string M = "C.159", A = "C.160";
  many_files();
  write_file(root_ + "/src/a", "a\n");
  if (HasFatalFailure()) return;
  struct Row {
    const char* what;
    std::vector<Container> targets, currents;
  };
  const Row rows[] = {
      {"M takes A's key off its instance", {target(M, m), target(A, a1 + "\n" + a2)}, {instance(M), instance(A)}},
      {"M's instance destroyed", {target(A, a1 + "\n" + a2)}, {instance(A)}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tag = std::to_string(++n);
    tarn::update_rsync({target(M, m + "\n" + a1), target(A, a1 + "\n" + a2)}, {instance(M), instance(A)}, keys_, D_,
                       idle_, bounds);
    if (n == 1) {
      // With room in A's instance, the copy into it counts against it.
      const pid_t copy = held_copy("a1", A, "first", "first");
      if (HasFatalFailure()) return;
      EXPECT_TRUE(await([&] { return held_slots(A, 2) == 1 && held_slots(M, 2) == 0; }, 30))
          << held_slots(A, 2) << " of A's slots held, " << held_slots(M, 2) << " of M's";
      finishes(copy, W(A) + "/first", "first");
      ASSERT_TRUE(await([&] { return session_processes().empty(); })) << listed(session_processes());
    }
    std::vector<Client> fill;
    for (int i = 0; i < 2; ++i) {
      fill.push_back(connect_idle("a2", "fill" + tag + std::to_string(i)));
      ASSERT_TRUE(await([&] { return rsyncs_of(conf_of(a2, A)).size() == fill.size() || ended(fill.back()); }, 120));
      ASSERT_FALSE(ended(fill.back())) << read_file(fill.back().log);
    }
    const pid_t copy = held_copy("a1", A, "many" + tag, "copy" + tag);
    if (HasFatalFailure()) return;
    EXPECT_EQ(held_slots(M, 2), 1);
    EXPECT_EQ(held_slots(A, 2), 2);

    tarn::update_rsync(row.targets, row.currents, keys_, D_, idle_, bounds);
    std::string out;
    EXPECT_NE(rsync("a1", root_ + "/src/a HOST::" + A + "/extra", &out), 0) << out;
    EXPECT_THAT(out, HasSubstr("at most 2 copy sessions of an instance run at once")) << out;
    EXPECT_FALSE(exists(W(A) + "/extra"));

    finishes(copy, W(A) + "/many" + tag, "copy" + tag);
    for (auto& c : fill) ::close(c.in);
    EXPECT_TRUE(await([&] { return session_processes().empty(); })) << listed(session_processes());
  }
}

}  // namespace
