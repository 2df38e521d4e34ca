// The directories scripts/run.sh, scripts/rig.sh and scripts/bench_fuse.sh
// work in as root: made by root, or refused when another account owns or can
// write them or a directory on the way (scripts/lib/root_dir.sh), and refused
// by the scripts themselves before anything runs from them. The same holds
// for the scratch root of the tests' own directories.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/quote.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using tarn::shell_quote;

const std::string kSource = OSTRID_SOURCE_DIR;
// The uid every refusal message in the tables below expects, 65534.
constexpr uid_t kOther = 65534;  // nobody

// status is the shell's exit status. out holds both streams because each command adds 2>&1.
struct Ran {
  int status;
  std::string out;  // standard output and error
};

// `script` (shell text) with root_dir.sh sourced.
Ran lib(const std::string& script) {
  Ran r;
  const std::string lib_path = kSource + "/scripts/lib/root_dir.sh";
  // The library path is quoted inside the script text, and the whole script is quoted again as a
  // single argument to bash -c.
  r.status = rig::sh("bash -c " + shell_quote(". " + shell_quote(lib_path) + "; " + script) + " 2>&1", &r.out);
  return r;
}

// lstat describes a symbolic link itself, not its target. The result is the octal mode and the
// uid, for example "755 0" for a root-owned 0755 directory, or "missing" when lstat fails.
std::string mode_owner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%o %u", st.st_mode & 07777, st.st_uid);
  return buf;
}

class ScriptDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every case needs root, to chown to 65534 and to expect root ownership, so the test skips
    // under any other effective uid.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the directories are root's)";
    ASSERT_FALSE(tmp_.path.empty());
  }
  // Member initialisers run before SetUp, so the directory already exists when SetUp checks its
  // path. An empty path means it could not be made.
  rig::TempDir tmp_{"script-dirs"};
};

// Each case prepares its state, records mode and owner, then runs root_dir. An accepted path must
// end as root's with mode 0755. A refused path must be left exactly as it was, with output that
// begins with the refusal. All cases share t.
TEST_F(ScriptDirs, RootDirMakesOrChecksEveryDirectoryOnTheWay) {
  const std::string t = tmp_.path;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string dir;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"missing, made", [] {}, t + "/new/a", ""},
      {"root's, reused", [&] { ::mkdir((t + "/mine").c_str(), 0755); }, t + "/mine", ""},
      {"another account's",
       [&] {
         ::mkdir((t + "/theirs").c_str(), 0755);
         // An ASSERT inside a lambda returns only from the lambda; ASSERT_NO_FATAL_FAILURE around
         // c.make() then stops the test.
         ASSERT_EQ(::chown((t + "/theirs").c_str(), kOther, kOther), 0);
       },
       t + "/theirs", "refusing " + t + "/theirs: it belongs to uid 65534, not root"},
      {"writable by all",
       [&] {
         ::mkdir((t + "/open").c_str(), 0755);
         ::chmod((t + "/open").c_str(), 0777);
       },
       t + "/open", "refusing " + t + "/open: others can write it (mode 777)"},
      {"writable by its group",
       [&] {
         ::mkdir((t + "/group").c_str(), 0755);
         ::chmod((t + "/group").c_str(), 0775);
       },
       t + "/group", "refusing " + t + "/group: others can write it (mode 775)"},
      {"sticky and writable by all, itself",
       [&] {
         ::mkdir((t + "/tmpish").c_str(), 0755);
         ::chmod((t + "/tmpish").c_str(), 01777);
       },
       t + "/tmpish", "refusing " + t + "/tmpish: others can write it (mode 1777)"},
      {"below one writable by all",
       [&] {
         ::mkdir((t + "/up").c_str(), 0755);
         ::chmod((t + "/up").c_str(), 0777);
       },
       t + "/up/run", "refusing " + t + "/up (on the way to " + t + "/up/run): others can write it (mode 777)"},
      {"below another account's",
       [&] {
         ::mkdir((t + "/home").c_str(), 0755);
         ASSERT_EQ(::chown((t + "/home").c_str(), kOther, kOther), 0);
       },
       t + "/home/run", "refusing " + t + "/home (on the way to " + t + "/home/run): it belongs to uid 65534"},
      {"below a sticky one, as in /var/tmp",
       [&] {
         ::mkdir((t + "/vartmp").c_str(), 0755);
         ::chmod((t + "/vartmp").c_str(), 01777);
       },
       t + "/vartmp/run", ""},
      {"a link to root's",
       [&] {
         ::mkdir((t + "/real").c_str(), 0755);
         ASSERT_EQ(::symlink((t + "/real").c_str(), (t + "/link").c_str()), 0);
       },
       t + "/link", "refusing " + t + "/link: it is a symbolic link"},
      {"below a link",
       [&] {
         ::mkdir((t + "/real2").c_str(), 0755);
         ASSERT_EQ(::symlink((t + "/real2").c_str(), (t + "/link2").c_str()), 0);
       },
       t + "/link2/run", "refusing " + t + "/link2 (on the way to " + t + "/link2/run): it is a symbolic link"},
      {"a file", [&] { rig::write_file(t + "/file", "x"); }, t + "/file",
       "refusing " + t + "/file: it is not a directory"},
      {"relative", [] {}, "var/tmp/run", "refusing var/tmp/run: not an absolute path"},
      {"with ..", [] {}, t + "/x/../mine", "refusing " + t + "/x/../mine: it holds \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Turns a fatal failure inside make into the end of the test, instead of running root_dir on a
    // half-prepared path.
    ASSERT_NO_FATAL_FAILURE(c.make());
    const std::string before = mode_owner(c.dir);
    Ran r = lib("root_dir " + shell_quote(c.dir));
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(mode_owner(c.dir), "755 0");
    } else {
      EXPECT_NE(r.status, 0);
      // rfind(c.refusal, 0) == 0 is a prefix test: the output must start with the refusal text.
      EXPECT_EQ(r.out.rfind(c.refusal, 0), 0u) << r.out;
      EXPECT_EQ(mode_owner(c.dir), before) << "changed";
    }
  }
  // The intermediate directory made by the "missing, made" case must also be root's with mode
  // 0755.
  EXPECT_EQ(mode_owner(t + "/new"), "755 0");
  // The ".." case must be refused before any directory along its path is created.
  EXPECT_EQ(mode_owner(t + "/x"), "missing") << "a refused path was made";
}

// root_lock must refuse a symbolic link without touching its target, and must refuse a file owned
// by another account.
TEST_F(ScriptDirs, LockIsNeverOpenedThroughALink) {
  const std::string t = tmp_.path;
  rig::write_file(t + "/target", "kept\n");
  ASSERT_EQ(::symlink((t + "/target").c_str(), (t + "/lock").c_str()), 0);
  Ran r = lib("root_lock " + shell_quote(t + "/lock"));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "refusing lock " + t + "/lock: not a regular file\n");
  EXPECT_EQ(rig::read_file(t + "/target"), "kept\n");

  rig::write_file(t + "/theirs", "");
  ASSERT_EQ(::chown((t + "/theirs").c_str(), kOther, kOther), 0);
  EXPECT_NE(lib("root_lock " + shell_quote(t + "/theirs")).status, 0);

  // A lock of root's is opened and taken.
  r = lib("root_lock " + shell_quote(t + "/mine") + " && flock -n \"$ROOT_LOCK_FD\" && echo locked");
  EXPECT_EQ(r.out, "locked\n");
}

// The scripts refuse such a directory before anything runs from it or is
// written into it: an account that made the run directory first, with its
// own work/ and rig.env, gets nothing run. Every program the scripts would
// start first is a stand-in that only records that it ran.
TEST_F(ScriptDirs, ScriptsRefuseADirectoryAnotherAccountMadeOrCanWrite) {
  const std::string t = tmp_.path;
  // bin goes first on PATH for every command. Each program there appends its name to ran and exits
  // 97, a status distinct from the refusal status 1 expected below.
  const std::string bin = t + "/bin", ran = t + "/ran";
  ::mkdir(bin.c_str(), 0755);
  for (const char* prog : {"cmake", "docker", "dockerd", "docker-registry"}) {
    rig::write_file(bin + "/" + prog,
                    "#!/bin/sh\necho " + std::string(prog) + " >> " + shell_quote(ran) + "\nexit 97\n");
    ::chmod((bin + "/" + prog).c_str(), 0755);
  }
  struct Dir {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> spoil;
  };
  // In the third case the directory itself is root's 0755; only its parent, t/up, is made writable
  // by all.
  const std::vector<Dir> dirs = {
      {"another account's", t + "/theirs",
       [](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), kOther, kOther), 0); }},
      {"writable by all", t + "/open", [](const std::string& d) { ::chmod(d.c_str(), 0777); }},
      {"below one writable by all", t + "/up/run", [&](const std::string&) { ::chmod((t + "/up").c_str(), 0777); }},
  };
  // The fuse benchmark takes its directory as an argument, after a build
  // directory whose programs only record that they ran.
  const std::string fuse_build = t + "/fuse-build";
  ::mkdir(fuse_build.c_str(), 0755);
  // These are the programs bench_fuse.sh would start from the build directory; each records its
  // name in ran.
  for (const char* prog : {"tarn_fuse", "tarn_fuse_unbuffered"}) {
    rig::write_file(fuse_build + "/" + prog, "#!/bin/sh\necho " + std::string(prog) + " >> " + shell_quote(ran) + "\n");
    ::chmod((fuse_build + "/" + prog).c_str(), 0755);
  }
  rig::write_file(bin + "/fio", "#!/bin/sh\necho fio >> " + shell_quote(ran) + "\nexit 97\n");
  ::chmod((bin + "/fio").c_str(), 0755);
  struct Command {
    const char* env;
    std::string cmd;
    bool dir_as_argument = false;
  };
  // Each entry names the environment variable that gives its script the directory. bench_fuse.sh
  // gets it as a trailing argument instead, so its variable is set to no effect.
  const std::vector<Command> commands = {
      {"OSTRID_RUN_DIR", "bash " + shell_quote(kSource + "/scripts/run.sh")},
      {"OSTRID_RIG_DIR", "bash " + shell_quote(kSource + "/scripts/rig.sh") + " start"},
      {"OSTRID_RIG_DIR", "bash " + shell_quote(kSource + "/scripts/rig.sh") + " env"},
      {"OSTRID_RIG_DIR", "bash " + shell_quote(kSource + "/scripts/rig.sh") + " status"},
      {"OSTRID_RIG_DIR", "bash " + shell_quote(kSource + "/scripts/rig.sh") + " stop"},
      {"OSTRID_UNUSED", "bash " + shell_quote(kSource + "/scripts/bench_fuse.sh") + " " + shell_quote(fuse_build),
       true},
  };
  // t/up is made again on every pass; mkdir of an existing directory fails, and that result is
  // ignored.
  for (const auto& d : dirs) {
    ::mkdir((t + "/up").c_str(), 0755);
    ::mkdir(d.path.c_str(), 0755);
    // What the other account planted.
    ::mkdir((d.path + "/work").c_str(), 0755);
    // Files another account could have planted: a program under work/ and an environment file that
    // would replace PATH.
    rig::write_file(d.path + "/work/otxt_tojson.py", "#!/bin/sh\ntouch " + shell_quote(ran) + "\n");
    rig::write_file(d.path + "/rig.env", "export PATH=/planted\n");
    ASSERT_NO_FATAL_FAILURE(d.spoil(d.path));
    std::string listing;
    // --time-style=+ prints an empty time, so the listing ignores timestamps. Any new file, or any
    // change in mode, owner or size, still changes it.
    rig::sh("ls -lAR --time-style=+ " + shell_quote(d.path), &listing);
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(d.what) + ": " + c.cmd);
      Ran r;
      // The variable assignments prefix only this one command line, so the test's own environment
      // is unchanged.
      r.status = rig::sh("PATH=" + shell_quote(bin) + ":$PATH " + c.env + "=" + shell_quote(d.path) + " " + c.cmd +
                             (c.dir_as_argument ? " " + shell_quote(d.path) : std::string()) + " 2>&1",
                         &r.out);
      // Exactly 1 is required. A run that reached a program from bin would end with 97 or some
      // other status.
      EXPECT_EQ(r.status, 1) << r.out;
      // For t/up/run the refusal names the parent, t/up, followed by "(on the way"; the other two
      // directories are named themselves, followed by a colon.
      EXPECT_NE(r.out.find("refusing " + (d.path == t + "/up/run" ? t + "/up (on the way" : d.path + ":")),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("is not root's alone"), std::string::npos) << r.out;
      // rig.sh env must not print the planted rig.env.
      EXPECT_EQ(r.out.find("export"), std::string::npos) << "the planted environment was printed";
      std::string now;
      rig::sh("ls -lAR --time-style=+ " + shell_quote(d.path), &now);
      EXPECT_EQ(now, listing) << "written into";
      // No program from bin, fuse-build or the planted work/ may have written to ran.
      EXPECT_EQ(rig::read_file(ran), "") << "ran";
    }
  }
}

// The tests run as root: their directories are made fresh (0700) under a
// scratch root that is root's alone, never in one another account made first
// or can write, where it could swap in programs and files of its own.
TEST_F(ScriptDirs, TestDirectoriesAreMadeOnlyUnderAScratchRootOfRoots) {
  const std::string t = tmp_.path;
  struct Case {
    const char* what;
    std::function<void(const std::string& rig_dir)> spoil;
    bool accepted;
  };
  // Each case spoils rig_dir or its scratch directory. A sticky directory writable by all is
  // accepted, as /tmp is; any other directory that others can write is refused.
  const std::vector<Case> cases = {
      {"root's", [](const std::string&) {}, true},
      {"another account's",
       [](const std::string& d) { ASSERT_EQ(::chown((d + "/scratch").c_str(), kOther, kOther), 0); }, false},
      {"writable by all", [](const std::string& d) { ::chmod((d + "/scratch").c_str(), 0777); }, false},
      {"sticky and writable by all, as /tmp", [](const std::string& d) { ::chmod((d + "/scratch").c_str(), 01777); },
       true},
      {"below a rig directory writable by all", [](const std::string& d) { ::chmod(d.c_str(), 0777); }, false},
      {"a link to a directory of root's",
       [&](const std::string& d) {
         ::mkdir((d + "/real").c_str(), 0755);
         ::rmdir((d + "/scratch").c_str());
         ASSERT_EQ(::symlink((d + "/real").c_str(), (d + "/scratch").c_str()), 0);
       },
       false},
  };
  // n gives each case its own rig directory: rig0, rig1, and so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rig_dir = t + "/rig" + std::to_string(n++);
    ASSERT_EQ(::mkdir(rig_dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((rig_dir + "/scratch").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(c.spoil(rig_dir));
    std::string before;
    rig::sh("ls -lAR --time-style=+ " + shell_quote(rig_dir), &before);
    // OSTRID_RIG_DIR points rig::temp_dir at rig_dir/scratch for this case.
    rig::ScopedEnv env("OSTRID_RIG_DIR", rig_dir);
    const std::string made = rig::temp_dir("probe");
    if (c.accepted) {
      // An accepted scratch root yields rig_dir/scratch/probe. followed by a suffix, owned by root
      // with mode 0700.
      ASSERT_EQ(made.rfind(rig_dir + "/scratch/probe.", 0), 0u) << made;
      EXPECT_EQ(mode_owner(made), "700 0");
    } else {
      // A refused scratch root yields an empty path and leaves rig_dir's listing unchanged.
      EXPECT_EQ(made, "");
      std::string after;
      rig::sh("ls -lAR --time-style=+ " + shell_quote(rig_dir), &after);
      EXPECT_EQ(after, before) << "made something in it";
    }
  }
  // Without the rig: a fresh directory in /tmp, never a fixed name there.
  rig::ScopedEnv no_rig("OSTRID_RIG_DIR", "");
  rig::TempDir fresh("probe");
  // With OSTRID_RIG_DIR empty, the directory falls under /tmp with the ostrid-probe. prefix and
  // still has mode 0700 and owner root.
  EXPECT_EQ(fresh.path.rfind("/tmp/ostrid-probe.", 0), 0u) << fresh.path;
  EXPECT_EQ(mode_owner(fresh.path), "700 0");
}

}  // namespace
