// Copy access end to end (see copy_access_rig.h): the files, keys and bounds
// of the sessions. When a session ends, and what its log keeps: copy_session_test.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <functional>

#include "instances/lifecycle.h"
#include "instances/stream.h"
#include "tests/create/copy_access_rig.h"
#include "tests/create/key_blobs.h"
#include "tests/create/old_line_id.h"
#include "tests/support/log_capture.h"

namespace {

using namespace copy_test;

TEST_F(CopyAccessRig, RootCopiesInAndOutKeepingOwnerModeAndTimes) {
  std::string key = make_key("k1");
  tarn::update_rsync({target("C.101", key)}, {instance("C.101")}, keys_, D_);
  round_trip("k1", "C.101", "root");
}

TEST_F(CopyAccessRig, AccountWithASudoRuleCopiesToo) {
  allow_account();
  std::string key = make_key("k1");
  tarn::update_rsync({target("C.102", key)}, {instance("C.102")}, keys_, D_);
  round_trip("k1", "C.102", kAccount);
}

TEST_F(CopyAccessRig, NoShellAndNothingOutsideTheModule) {
  std::string key = make_key("k1");
  tarn::update_rsync({target("C.103", key)}, {instance("C.103")}, keys_, D_);
  const std::string w = W("C.103");
  write_file(w + "/inside", "in\n");
  write_file(root_ + "/upper/C.103/secret", "next to the directory\n");
  ASSERT_EQ(::symlink("/etc", (w + "/up").c_str()), 0);  // a renter's link out

  // A command asked for runs the forced command instead: the rsync daemon
  // greets, no shell answers.
  std::string out;
  rig::sh(ssh("k1") + " -n root@127.0.0.1 id 2>&1", &out);
  EXPECT_THAT(out, HasSubstr("@RSYNCD"));
  EXPECT_THAT(out, Not(HasSubstr("uid=")));

  // Listing above the module shows the module itself.
  ASSERT_EQ(rsync("k1", "HOST::C.103/../", &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("inside"));
  EXPECT_THAT(out, Not(HasSubstr("secret")));
  EXPECT_THAT(out, Not(HasSubstr("diff")));
  // Fetches out of it get nothing (one connection, several sources; the
  // module's own file comes, so the others were asked for and refused).
  EXPECT_NE(rsync("k1",
                  "-a HOST::C.103/inside HOST::C.103/../secret HOST::C.103/../../C.103/secret "
                  "HOST::C.103/up/passwd HOST::C.103/../../../etc/passwd " + root_ + "/out/",
                  &out),
            0);
  EXPECT_EQ(read_file(root_ + "/out/inside"), "in\n") << out;
  EXPECT_FALSE(exists(root_ + "/out/secret")) << out;
  EXPECT_FALSE(exists(root_ + "/out/passwd")) << out;
  // Writes out of it land inside.
  write_file(root_ + "/src/escaped", "x\n");
  EXPECT_EQ(rsync("k1", root_ + "/src/escaped HOST::C.103/../escaped", &out), 0) << out;
  EXPECT_EQ(read_file(w + "/escaped"), "x\n");
  EXPECT_FALSE(exists(root_ + "/upper/C.103/escaped"));
  EXPECT_FALSE(exists(root_ + "/escaped"));
}

TEST_F(CopyAccessRig, SandboxedRsyncHoldsOnlyTheKeptCapabilities) {
  std::string key = make_key("k1");
  tarn::update_rsync({target("C.104", key)}, {instance("C.104")}, keys_, D_);
  const std::string conf = D_ + tarn::rsync_key_id(*tarn::parse_public_key(key)) + "_C.104_rsync.conf";
  // A transfer slowed far below its size, stopped once seen.
  ASSERT_EQ(rig::sh("head -c 8388608 /dev/urandom > " + root_ + "/src/big"), 0);
  pid_t client = rig::spawn_logged({"/usr/bin/rsync", "--bwlimit=64", "-e", ssh("k1"), root_ + "/src/big",
                        "root@127.0.0.1::C.104/"},
                       root_ + "/client.log");
  ASSERT_GT(client, 0);

  std::vector<std::string> seen;  // status texts of the sandboxed rsync processes
  await([&] {
    for (const auto& pid : rsyncs_of(conf)) seen.push_back(read_file("/proc/" + pid + "/status"));
    return !seen.empty();
  }, 30);
  ::kill(-client, SIGTERM);
  ::waitpid(client, nullptr, 0);
  ASSERT_FALSE(seen.empty()) << "client:\n" << read_file(root_ + "/client.log") << "sshd:\n"
                             << read_file(root_ + "/sshd.log");
  for (const auto& st : seen) {
    EXPECT_EQ(status_field(st, "CapEff"), "000000000004005b");
    EXPECT_EQ(status_field(st, "CapPrm"), "000000000004005b");
    // The bounding set stays full under bwrap, but with no_new_privs no
    // exec inside gains anything beyond the permitted set.
    EXPECT_EQ(status_field(st, "NoNewPrivs"), "1");
  }
}

TEST_F(CopyAccessRig, VmKeyAndInvalidLineLogInNowhere) {
  std::string vm_key = make_key("vm");
  std::string opt_key = make_key("opt");
  std::string ok_key = make_key("ok");
  tarn::update_rsync({target("C.105", vm_key), target("C.106", "command=\"/bin/sh\" " + opt_key),
                      target("C.107", ok_key)},
                     {instance("C.105", /*vm=*/true), instance("C.106"), instance("C.107")}, keys_, D_);
  std::string out;
  for (const char* k : {"vm", "opt"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rig::sh(ssh(k) + " -n root@127.0.0.1 true 2>&1", &out), 255);
    EXPECT_THAT(out, HasSubstr("Permission denied"));
  }
  // The served key works, for its own instance only.
  EXPECT_EQ(rsync("ok", "HOST::C.107/", &out), 0) << out;
  EXPECT_NE(rsync("ok", "HOST::C.106/", &out), 0);
  EXPECT_THAT(out, HasSubstr("Unknown module"));
}

TEST_F(CopyAccessRig, SharedKeyReachesBothInstances) {
  std::string key = make_key("k1");
  tarn::update_rsync({target("C.108", key), target("C.109", key + "\n")}, {instance("C.108"), instance("C.109")},
                     keys_, D_);
  write_file(root_ + "/src/a", "a\n");
  write_file(root_ + "/src/b", "b\n");
  std::string out;
  ASSERT_EQ(rsync("k1", root_ + "/src/a HOST::C.108/", &out), 0) << out;
  ASSERT_EQ(rsync("k1", root_ + "/src/b HOST::C.109/", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.108") + "/a"), "a\n");
  EXPECT_EQ(read_file(W("C.109") + "/b"), "b\n");
  EXPECT_FALSE(exists(W("C.108") + "/b"));
  EXPECT_FALSE(exists(W("C.109") + "/a"));
  // Each copy is reported for the instance it went to, whichever carrier's
  // script the key line runs (the last one's), and rsync's lines land in
  // that instance's log.
  EXPECT_EQ(calls(), "C.108\nC.109\n");
  EXPECT_THAT(read_file(D_ + "instance_extra_logs/C.108"), HasSubstr("rsync to C.108/"));
  EXPECT_THAT(read_file(D_ + "instance_extra_logs/C.108"), Not(HasSubstr("C.109")));
  EXPECT_THAT(read_file(D_ + "instance_extra_logs/C.109"), HasSubstr("rsync to C.109/"));
  EXPECT_THAT(read_file(D_ + "instance_extra_logs/C.109"), Not(HasSubstr("C.108")));
  ASSERT_EQ(rsync("k1", root_ + "/src/b HOST::C.108/", &out), 0) << out;
  EXPECT_EQ(calls(), "C.108\nC.109\nC.108\n");
  // A listing of the modules copies nothing and reports nothing; a copy
  // that failed on the host's side (a missing source) neither.
  ASSERT_EQ(rsync("k1", "HOST::", &out), 0) << out;
  rsync("k1", "HOST::C.108/missing " + root_ + "/out/", &out);
  EXPECT_THAT(out, HasSubstr("No such file or directory"));
  EXPECT_EQ(calls(), "C.108\nC.109\nC.108\n");
}


// The module names a key's listing shows ("rsync HOST::"), sorted.
std::vector<std::string> modules_in(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::string name = line.substr(0, line.find_first_of(" \t"));
    if (name.rfind("C.", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A key is matched by its type and blob: a copy of another renter's key with
// another comment grants the copier's instance to that key's owner and takes
// nothing from the owner; a comment crafted so that the line's old 64-bit id
// equals the owner's line joins nothing.
TEST_F(CopyAccessRig, KeysAreMatchedByTheKeyNotByLineOrComment) {
  const std::string a = make_key("a"), b = make_key("b"), c = make_key("c");
  const std::string a_key = creat_test::key_part(a);
  const std::string forged = creat_test::line_colliding_with(creat_test::key_part(c), a);
  ASSERT_EQ(creat_test::old_line_id(forged), creat_test::old_line_id(a));
  tarn::update_rsync({target("C.110", a), target("C.111", b + "\n" + a_key + " copied-into-B"),
                      target("C.112", forged)},
                     {instance("C.110"), instance("C.111"), instance("C.112")}, keys_, D_);
  ASSERT_EQ(rig::sh("mkdir -p " + W("C.110") + "/root/.ssh"), 0);
  write_file(W("C.110") + "/root/secret.txt", "secret of A\n");
  write_file(root_ + "/src/authorized_keys", "planted\n");

  // Each key lists only what it grants: a (the owner) both A and B.
  std::string out;
  ASSERT_EQ(rsync("a", "HOST::", &out), 0) << out;
  EXPECT_EQ(modules_in(out), (std::vector<std::string>{"C.110", "C.111"})) << out;
  ASSERT_EQ(rsync("b", "HOST::", &out), 0) << out;
  EXPECT_EQ(modules_in(out), std::vector<std::string>{"C.111"}) << out;
  ASSERT_EQ(rsync("c", "HOST::", &out), 0) << out;
  EXPECT_EQ(modules_in(out), std::vector<std::string>{"C.112"}) << out;

  // b and the crafted c neither read nor write A's layer.
  for (const char* k : {"b", "c"}) {
    SCOPED_TRACE(k);
    EXPECT_NE(rsync(k, "HOST::C.110/root/secret.txt " + root_ + "/out/", &out), 0);
    EXPECT_THAT(out, HasSubstr("Unknown module"));
    EXPECT_NE(rsync(k, root_ + "/src/authorized_keys HOST::C.110/root/.ssh/", &out), 0);
    EXPECT_THAT(out, HasSubstr("Unknown module"));
  }
  EXPECT_FALSE(exists(root_ + "/out/secret.txt"));
  EXPECT_FALSE(exists(W("C.110") + "/root/.ssh/authorized_keys"));

  // The owner is not shadowed by the copy: a's transfers to A land in A.
  write_file(root_ + "/src/from-a", "a\n");
  ASSERT_EQ(rsync("a", root_ + "/src/from-a HOST::C.110/", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.110") + "/from-a"), "a\n");
  EXPECT_FALSE(exists(W("C.111") + "/from-a"));
  ASSERT_EQ(rsync("a", "HOST::C.110/root/secret.txt " + root_ + "/out/", &out), 0) << out;
  EXPECT_EQ(read_file(root_ + "/out/secret.txt"), "secret of A\n");
}

// sshd reads an RSA exponent with zero bytes before it as the same key: a
// renter who puts such a copy of another renter's public key into their own
// instance, padded so that its line would sort first, takes nothing from the
// owner, whose copies still land in the owner's instance.
TEST_F(CopyAccessRig, APaddedCopyOfAnotherRentersKeyTakesNothing) {
  // Its copy with as many zero bytes as make the copy's id (the SHA-256 of
  // its blob) sort before the owner's, as its keys-file line would. An owner
  // id that sorts very low has no such padding; another key is made then.
  std::string owner_name, owner, padded;
  for (int attempt = 0; attempt < 8 && padded.empty(); ++attempt) {
    owner_name = "owner" + std::to_string(attempt);
    owner = make_key(owner_name, "rsa");
    const std::string owner_id = tarn::rsync_key_id(*tarn::parse_public_key(owner));
    for (size_t zeros = 1; zeros < 64 && padded.empty(); ++zeros)
      if (tarn::sha256_hex(creat_test::padded_rsa_blob(owner, zeros)) < owner_id)
        padded = creat_test::padded_rsa(owner, zeros) + " copied@renter";
  }
  ASSERT_FALSE(padded.empty());
  tarn::update_rsync({target("C.113", owner), target("C.114", padded)}, {instance("C.113"), instance("C.114")},
                     keys_, D_);
  const std::string keys = read_file(keys_);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), 1) << keys;

  write_file(root_ + "/src/from-owner", "owner\n");
  std::string out;
  ASSERT_EQ(rsync(owner_name, root_ + "/src/from-owner HOST::C.113/", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.113") + "/from-owner"), "owner\n");
  EXPECT_FALSE(exists(W("C.114") + "/from-owner"));
  EXPECT_NE(rsync(owner_name, root_ + "/src/from-owner HOST::C.114/", &out), 0);
  EXPECT_THAT(out, HasSubstr("Unknown module"));
}

// The sandbox script takes no arguments: whoever may run it through sudo
// cannot steer the root rsync with options of their own, here one that shows
// a file only root may read (the instance's log) as the greeting.
TEST_F(CopyAccessRig, TheScriptTakesNoArguments) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.115", key)}, {instance("C.115")}, keys_, D_);
  const std::string script = D_ + tarn::rsync_key_id(*tarn::parse_public_key(key)) + "_C.115_bwrap.sh";
  ASSERT_TRUE(exists(script));
  const std::string log = D_ + "instance_extra_logs/C.115";
  write_file(log, "root-only-log-line\n");
  // The caller's remote shell runs the script itself, with an option.
  write_file(root_ + "/rsh", "#!/bin/sh\nexec /bin/bash " + script + " -M 'motd file=" + log + "'\n");
  ASSERT_EQ(::chmod((root_ + "/rsh").c_str(), 0755), 0);
  std::string out;
  EXPECT_NE(rig::sh("rsync -e " + root_ + "/rsh x:: 2>&1", &out), 0);
  EXPECT_THAT(out, HasSubstr("copy access takes no arguments"));
  EXPECT_THAT(out, Not(HasSubstr("root-only-log-line")));
  // Any argument at all.
  for (const char* arg : {"-M", "--help", ".", ""}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(rig::sh("/bin/bash " + script + " '" + arg + "' </dev/null 2>&1", &out), 2);
    EXPECT_EQ(out, "copy access takes no arguments\n");
  }
  EXPECT_EQ(calls(), "");
}

// An ed25519 key line nobody holds the private half of, one per `n`.
std::string unheld_key(unsigned n) {
  std::string point(32, '\x5a');
  for (int i = 0; i < 4; ++i) point[i] = static_cast<char>(n >> (8 * i));
  return creat_test::line_of_fields({"ssh-ed25519", point}) + " unheld-" + std::to_string(n);
}

// An instance carrying thousands of key lines is served its first 100 (lines
// of 4 characters or fewer count for nothing): files and keys-file lines for
// those alone, one log line naming it and the count left out; its first and
// its 100th key copy in, its 101st logs in nowhere.
TEST_F(CopyAccessRig, AnInstanceIsServedItsFirstHundredKeyLines) {
  const std::string first = make_key("first"), hundredth = make_key("hundredth"), past = make_key("past");
  std::string text = first + "\n";
  for (unsigned i = 2; i < 100; ++i) text += unheld_key(i) + "\n\nabc\n";
  text += hundredth + "\n" + past + "\n";
  for (unsigned i = 0; i < 3000; ++i) text += unheld_key(1000 + i) + "\n";
  rig::LogCapture logs;
  tarn::update_rsync({target("C.116", text)}, {instance("C.116")}, keys_, D_);

  size_t files = 0;
  if (DIR* d = ::opendir(D_.c_str())) {
    while (auto* e = ::readdir(d)) files += tarn::is_copy_access_file(e->d_name);
    ::closedir(d);
  }
  EXPECT_EQ(files, 300u);  // a configuration, a session script and a forced command per key
  const std::string keys = read_file(keys_);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), 100);
  const std::string said = "C.116 has 3001 key lines past the first 100, not served";
  EXPECT_THAT(logs.text(), HasSubstr(said));
  EXPECT_EQ(logs.text().find(said), logs.text().rfind(said));

  write_file(root_ + "/src/a", "a\n");
  std::string out;
  for (const char* k : {"first", "hundredth"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rsync(k, root_ + "/src/a HOST::C.116/", &out), 0) << out;
  }
  EXPECT_EQ(read_file(W("C.116") + "/a"), "a\n");
  EXPECT_EQ(rig::sh(ssh("past") + " -n root@127.0.0.1 true 2>&1", &out), 255);
  EXPECT_THAT(out, HasSubstr("Permission denied"));
}

// Connections of one key that send nothing, one past the bound: 8 sandboxes
// run, the connection past them is refused at once, saying why, and leaves
// nothing running; once one session ends, the next gets in.
TEST_F(CopyAccessRig, AtMostEightSessionsOfAKeyRunAtOnce) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.117", key)}, {instance("C.117")}, keys_, D_);
  const std::string conf = conf_of(key, "C.117");
  std::vector<Client> clients;
  for (int i = 0; i < 9; ++i) {
    clients.push_back(connect_idle("k1", std::to_string(i)));
    ASSERT_GT(clients.back().pid, 0);
  }
  // Every connection either has its sandbox or has ended (nine logins at
  // once take long on a busy machine).
  size_t refused = 0;
  ASSERT_TRUE(await(
      [&] {
        refused = 0;
        for (auto& c : clients) refused += ended(c);
        return rsyncs_of(conf).size() + refused >= clients.size();
      },
      240))
      << rsyncs_of(conf).size() << " sandboxes, " << refused << " ended; sshd:\n" << read_file(root_ + "/sshd.log");
  for (auto& c : clients) {
    if (ended(c)) {
      EXPECT_THAT(read_file(c.log), HasSubstr("at most 8 copy sessions of this key run at once"));
    }
  }
  EXPECT_EQ(rsyncs_of(conf).size(), 8u);
  EXPECT_EQ(refused, 1u);

  // One session ends: the next connection gets a sandbox.
  for (auto& c : clients)
    if (!ended(c)) {
      ::close(c.in);
      c.in = -1;
      ASSERT_TRUE(await([&] { return ended(c); }));
      break;
    }
  ASSERT_TRUE(await([&] { return rsyncs_of(conf).size() == 7; }));
  clients.push_back(connect_idle("k1", "after"));
  EXPECT_TRUE(await([&] { return rsyncs_of(conf).size() == 8 || ended(clients.back()); }));
  EXPECT_FALSE(ended(clients.back())) << read_file(clients.back().log);
  EXPECT_EQ(rsyncs_of(conf).size(), 8u);
  for (auto& c : clients)
    if (c.in >= 0) ::close(c.in);
  EXPECT_TRUE(await([&] { return rsyncs_of(conf).empty(); }));
}


// Only copies are reported: a dry run, a listing of a module's files and a
// transfer that excludes everything (in or out) report nothing; a real copy
// still reports its module.
TEST_F(CopyAccessRig, OnlyRealCopiesAreReported) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.119", key)}, {instance("C.119")}, keys_, D_);
  write_file(W("C.119") + "/inside", "in\n");
  write_file(root_ + "/src/a", "a\n");
  const std::string src = root_ + "/src/", out_dir = root_ + "/out/";
  struct Case {
    const char* what;
    std::string args;
  } cases[] = {
      {"dry run in", "-n -a " + src + " HOST::C.119/"},
      {"listing of the module's files", "HOST::C.119/"},
      {"everything excluded, in", "-a --exclude='*' " + src + " HOST::C.119/"},
      {"everything excluded, out", "-a --exclude='*' HOST::C.119/ " + out_dir},
  };
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rsync("k1", c.args, &out), 0) << out;
    EXPECT_EQ(calls(), "");
  }
  EXPECT_FALSE(exists(W("C.119") + "/a"));
  EXPECT_FALSE(exists(out_dir + "inside"));
  ASSERT_EQ(rsync("k1", "-a " + src + " HOST::C.119/", &out), 0) << out;
  EXPECT_EQ(calls(), "C.119\n");
  EXPECT_EQ(read_file(W("C.119") + "/a"), "a\n");
}

// A copy session's lines go to the instance's log within its bound: a log
// the session took past it moves aside whole, its lines included, as the
// daemon's own writes move it; the next writer starts a new one.
TEST_F(CopyAccessRig, ASessionsLogLinesKeepTheInstanceLogWithinItsBound) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.121", key)}, {instance("C.121")}, keys_, D_);
  const std::string log = D_ + "instance_extra_logs/C.121";
  const std::string full(tarn::kInstanceLogBytes, 'x');
  write_file(log, full);
  write_file(root_ + "/src/a", "a\n");
  std::string out;
  ASSERT_EQ(rsync("k1", "-a " + root_ + "/src/ HOST::C.121/", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.121") + "/a"), "a\n");
  const std::string older = read_file(log + ".1");
  EXPECT_EQ(older.rfind(full, 0), 0u) << "the older file begins with what the log held";
  EXPECT_GT(older.size(), full.size()) << "the session's lines went to the log before it moved";
  EXPECT_FALSE(exists(log)) << "nothing wrote after the move";
}



// A TCP connection to the test's sshd from `source` (a loopback address),
// -1 when none could be made.
int connect_from(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether sshd took the connection `fd` in (it greets with its version),
// rather than dropping it (with "Exceeded MaxStartups").
bool greeted(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4];
  return ::recv(fd, buf, sizeof buf, MSG_WAITALL) == 4 && std::string(buf, 4) == "SSH-";
}

// One source address holding as many unauthenticated connections as it can
// get (up to 100, taken again before each round of copies, as sshd drops
// them after the time to log in) takes no login from another address: 20
// copies of 20 succeed while it holds them, and it holds at most its share.
TEST_F(CopyAccessRig, OneSourceHoldingUnauthenticatedConnectionsTakesNoCopyFromOthers) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.125", key)}, {instance("C.125")}, keys_, D_);
  std::vector<int> held;
  auto flood = [&] {
    for (int fd : held) ::close(fd);
    held.clear();
    for (int tries = 0; tries < 300 && held.size() < 100; ++tries) {
      const int fd = connect_from("127.0.0.2", sshd_->port);
      if (fd < 0) continue;
      if (greeted(fd))
        held.push_back(fd);
      else
        ::close(fd);
    }
  };
  write_file(root_ + "/src/a", "a\n");
  // Five at a time, within what one source may have waiting to log in.
  int copied = 0;
  std::string failures;
  for (int round = 0; round < 4; ++round) {
    flood();
    EXPECT_GT(held.size(), 0u);
    EXPECT_LE(held.size(), static_cast<size_t>(tarn::kStartupsPerSource));
    copied += copy_round("k1", "C.125", round * 5, failures);
  }
  EXPECT_EQ(copied, 20) << failures;
  for (int fd : held) ::close(fd);
}

// Copy access whose sshd ends connections without a channel after 5 s.
class ShortUnusedCopyAccessRig : public CopyAccessRig {
 protected:
  ShortUnusedCopyAccessRig() { unused_ = 5; }
};

// The sshd's processes of its connections (the children of the listener).
size_t connections_of(pid_t sshd) {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      const std::string pid = e->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      ProcStat st;
      if (proc_stat(pid, st) && st.ppid == sshd) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// 200 logged-in connections of one key that open no channel (ssh -N) end
// within the time sshd gives them: no client and no sshd process of them
// stays.
TEST_F(ShortUnusedCopyAccessRig, ConnectionsWithoutAChannelEnd) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.126", key)}, {instance("C.126")}, keys_, D_);
  int up = 0;
  // In waves of two logins per source: every login of a wave shares the
  // machine, and one that a loaded machine cannot finish within sshd's time
  // to log in is ended by sshd (waves of 40 came close to it on 2 busy
  // cores). ssh -f returns once logged in; a login sshd ended all the same
  // is tried again, twice at most.
  for (int wave = 0; wave < 20; ++wave) {
    int wanted = 10;
    for (int attempt = 0; attempt < 3 && wanted > 0; ++attempt) {
      std::vector<pid_t> wave_clients;
      for (int i = 0; i < wanted; ++i)
        wave_clients.push_back(rig::spawn_logged(
            {"/bin/sh", "-c",
             "exec " + ssh("k1") + " -f -N -b 127.0.0." + std::to_string(3 + i % 5) + " root@127.0.0.1"},
            root_ + "/unused.log"));
      for (pid_t p : wave_clients) {
        int status = -1;
        if (p > 0 && ::waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0) --wanted, ++up;
      }
    }
  }
  EXPECT_EQ(up, 200) << read_file(root_ + "/unused.log") << sshd_refusals();
  EXPECT_TRUE(await([&] { return clients_of_keys().empty() && connections_of(sshd_->pid()) == 0; }, 60))
      << clients_of_keys().size() << " clients, " << connections_of(sshd_->pid()) << " sshd connections stay";
}




// Bounds a renter reaches with keys of its own: the sessions counted against
// an instance (3 here) and those of the host (5 here), besides each key's.
// Sessions past its instance's bound are refused at once, saying why, and
// take nothing from another renter's instance, whose key still copies, also
// when the full instance carries that key too (anyone may put another's
// public key on their own instance). Only sessions on several instances
// together reach the host's bound.
TEST_F(CopyAccessRig, OneRentersSessionsLeaveAnotherInstanceItsCopies) {
  const tarn::SessionBounds bounds{3, 5};
  const std::string x1 = make_key("x1"), x2 = make_key("x2"), x3 = make_key("x3"), v = make_key("v");
  // X rents C.129 (its keys x1 and x2, and V's public key) and C.130 (x3);
  // V rents C.131.
  tarn::update_rsync({target("C.129", x1 + "\n" + x2 + "\n" + v), target("C.130", x3), target("C.131", v)},
                     {instance("C.129"), instance("C.130"), instance("C.131")}, keys_, D_, idle_, bounds);
  std::vector<Client> held;
  // An idle session of `key`, once its sandbox runs.
  auto hold = [&](const std::string& key, const std::string& conf, size_t running) {
    held.push_back(connect_idle(key, key + std::to_string(held.size())));
    ASSERT_TRUE(await([&] { return rsyncs_of(conf).size() == running || ended(held.back()); }, 120));
    ASSERT_FALSE(ended(held.back())) << read_file(held.back().log);
  };
  for (size_t i = 1; i <= 3; ++i) hold("x1", conf_of(x1, "C.129"), i);
  if (HasFatalFailure()) return;
  write_file(root_ + "/src/a", "a\n");
  std::string out;
  for (const char* key : {"x1", "x2"}) {
    SCOPED_TRACE(key);
    EXPECT_NE(rsync(key, root_ + "/src/a HOST::C.129/", &out), 0);
    EXPECT_THAT(out, HasSubstr("at most 3 copy sessions of an instance run at once")) << out;
  }
  EXPECT_FALSE(exists(W("C.129") + "/a"));
  EXPECT_EQ(rsyncs_of(conf_of(x1, "C.129")).size(), 3u);
  EXPECT_EQ(rsync("v", root_ + "/src/a HOST::C.131/", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.131") + "/a"), "a\n");

  // X's other instance: the host's bound, for everyone.
  for (size_t i = 1; i <= 2; ++i) hold("x3", conf_of(x3, "C.130"), i);
  if (HasFatalFailure()) return;
  EXPECT_NE(rsync("v", root_ + "/src/a HOST::C.131/b", &out), 0);
  EXPECT_THAT(out, HasSubstr("at most 5 copy sessions run at once on this host")) << out;
  EXPECT_FALSE(exists(W("C.131") + "/b"));
  // One of them ends: V copies again.
  ::close(held.back().in);
  held.back().in = -1;
  ASSERT_TRUE(await([&] { return ended(held.back()) && rsyncs_of(conf_of(x3, "C.130")).size() == 1; }));
  EXPECT_EQ(rsync("v", root_ + "/src/a HOST::C.131/b", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.131") + "/b"), "a\n");
  for (auto& c : held)
    if (c.in >= 0) ::close(c.in);
}

// The daemon removes the session slots of a key it no longer serves that no
// session holds; a session of the key that logged in just before starts
// meanwhile, and the key is served again. Here the removal happens between
// the session's open of its slot files and its lock (the programs that lock
// are wrapped: the first call of any of them removes every unheld slot
// first, as the daemon does). The session never holds a slot whose file is
// gone, so no ninth session runs beside eight holding the files made anew.
TEST_F(CopyAccessRig, ASlotRemovedWhileASessionTakesItLetsNoNinthIn) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.132", key)}, {instance("C.132")}, keys_, D_);
  const std::string conf = conf_of(key, "C.132");
  const std::string script = D_ + tarn::rsync_key_id(*tarn::parse_public_key(key)) + "_C.132_bwrap.sh";
  const std::string wrap = root_ + "/wrap";
  ASSERT_EQ(::mkdir(wrap.c_str(), 0755), 0);
  for (const char* program : {"flock", "perl"}) {
    write_file(wrap + "/" + program,
               "#!/bin/sh\n"
               "if mkdir " + root_ + "/removed 2>/dev/null; then\n"
               "  for f in " + D_ + "copy_sessions/*; do /usr/bin/flock -n \"$f\" rm -f \"$f\"; done\n"
               "fi\n"
               "exec /usr/bin/" + program + " \"$@\"\n");
    ASSERT_EQ(::chmod((wrap + "/" + program).c_str(), 0755), 0);
  }
  std::vector<Client> sessions;
  for (int i = 0; i < 9; ++i) {
    int fd[2];
    ASSERT_EQ(::pipe2(fd, O_CLOEXEC), 0);
    Client c;
    c.log = root_ + "/direct" + std::to_string(i) + ".log";
    c.pid = rig::spawn_logged({"/bin/sh", "-c", "PATH=" + wrap + ":$PATH exec /bin/bash " + script}, c.log, fd[0]);
    ::close(fd[0]);
    c.in = fd[1];
    clients_.push_back(c.pid);
    sessions.push_back(c);
    const size_t before = rsyncs_of(conf).size();
    ASSERT_TRUE(await([&] { return rsyncs_of(conf).size() > before || ended(sessions.back()); }, 120));
  }
  EXPECT_TRUE(exists(root_ + "/removed"));
  EXPECT_EQ(rsyncs_of(conf).size(), 8u);
  EXPECT_TRUE(ended(sessions.back()));
  EXPECT_THAT(read_file(sessions.back().log), HasSubstr("at most 8 copy sessions of this key run at once"));
  for (auto& c : sessions) ::close(c.in);
  EXPECT_TRUE(await([&] {
    for (auto& c : sessions)
      if (!ended(c)) return false;
    return true;
  }));
}

// Copy access whose sshd and clients live in a network namespace of the
// test's own (so the addresses it adds change nothing of the host's), also
// listening on ::1.
class PrivateNetworkCopyAccessRig : public CopyAccessRig {
 protected:
  PrivateNetworkCopyAccessRig() {
    also_listen_ = {"::1"};
    host_net_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_net_ >= 0 && ::unshare(CLONE_NEWNET) == 0) private_ = rig::sh("ip link set lo up") == 0;
  }
  ~PrivateNetworkCopyAccessRig() override {
    if (host_net_ >= 0) {
      ::setns(host_net_, CLONE_NEWNET);
      ::close(host_net_);
    }
  }
  void SetUp() override {
    ASSERT_TRUE(private_) << "no network namespace of the test's own";
    CopyAccessRig::SetUp();
  }

  int host_net_ = -1;
  bool private_ = false;
};

// A TCP connection to the test's sshd (on `to`) from `source`, -1 when none
// could be made.
int connect_v6(const std::string& source, const std::string& to, int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 from{}, dest{};
  from.sin6_family = dest.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
  ::inet_pton(AF_INET6, to.c_str(), &dest.sin6_addr);
  dest.sin6_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One renter's many addresses: twelve IPv4 addresses and twelve IPv6 /64s
// of one /56, each holding all the unauthenticated connections sshd lets it
// hold (taken again before each round of copies, as sshd drops them after
// the time to log in). The /56 counts as one source, and another renter's
// copies all succeed while they are held.
TEST_F(PrivateNetworkCopyAccessRig, ManySourcesOfOneRenterLeaveOthersTheirLogins) {
  std::vector<std::string> v4, v6;
  for (int i = 10; i < 22; ++i) v4.push_back("127.0.0." + std::to_string(i));
  for (int i = 1; i <= 12; ++i) {
    char a[64];
    std::snprintf(a, sizeof a, "2001:db8:5:ab%02x::1", i);
    v6.push_back(a);
    ASSERT_EQ(rig::sh(std::string("ip -6 addr add ") + a + "/64 dev lo nodad"), 0) << a;
  }
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.133", key)}, {instance("C.133")}, keys_, D_);
  std::vector<int> held;
  size_t most_v4 = 0, in_v6 = 0;
  auto flood = [&] {
    for (int fd : held) ::close(fd);
    held.clear();
    most_v4 = in_v6 = 0;
    auto take = [&](const std::function<int()>& connect) {
      std::vector<int> fds;
      for (int i = 0; i < tarn::kStartupsPerSource + 3; ++i)
        if (const int fd = connect(); fd >= 0) fds.push_back(fd);
      size_t greeted_here = 0;
      for (int fd : fds) {
        if (greeted(fd)) {
          held.push_back(fd);
          ++greeted_here;
        } else {
          ::close(fd);
        }
      }
      return greeted_here;
    };
    for (const auto& a : v4) most_v4 = std::max(most_v4, take([&] { return connect_from(a, sshd_->port); }));
    for (const auto& a : v6) in_v6 += take([&] { return connect_v6(a, "::1", sshd_->port); });
  };
  write_file(root_ + "/src/a", "a\n");
  int copied = 0;
  std::string failures;
  for (int round = 0; round < 2; ++round) {
    flood();
    EXPECT_GT(most_v4, 0u);
    EXPECT_LE(most_v4, static_cast<size_t>(tarn::kStartupsPerSource));
    EXPECT_GT(in_v6, 0u);
    EXPECT_LE(in_v6, static_cast<size_t>(tarn::kStartupsPerSource)) << "the /56 is one source";
    copied += copy_round("k1", "C.133", round * 5, failures);
  }
  EXPECT_EQ(copied, 10) << failures << sshd_refusals();
  for (int fd : held) ::close(fd);
}

}  // namespace
