/*
 * Tests the checks that decide whether an instance may start: reading the available memory from
 * `free -m`, comparing a VM's memory reservation against it, finding out whether an instance's
 * mount directory is still in use, and the combined refusal that also asks the GPUs and re-checks
 * Docker bind sources. Fakes stand in for the outside world: a temporary directory and a fake
 * process table back MountCheck, a recording script stands in for the unmount handler, Recorder
 * answers `docker inspect` and `free`, and Stream collects what would be streamed to the user.
 * Tests that mount a tmpfs need root; without it they skip, or fail when rig::required() is set.
 */
#include "create/prestart.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "create/OstridCreate.h"
#include "tests/create/create_support.h"
#include "tests/daemon/device_smi_double.h"
#include "tests/support/fake_proc.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using tarn::Container;
using tarn::ExecOut;
using tarn::MountCheck;
using tarn::MountState;

// Sample `free -m` output whose Mem row has 31000 in the available column, the figure the memory
// tests compare reservations against.
const char* kFree =
    "               total        used        free      shared  buff/cache   available\n"
    "Mem:           64000       20000       10000         100       34000       31000\n"
    "Swap:              0           0           0\n";

// ------------------------------------------------------------ free -m and memory

TEST(ParseMemFree, ReadsTheAvailableColumn) {
  // The first argument is the instance name, used only in warnings; the result is the Mem value
  // under the "available" header, 31000 here.
  EXPECT_EQ(tarn::parse_mem_free("C.1", kFree), 31000);
}

// Each shape must give no value and log a warning that holds both the listed fragment and the
// instance name.
TEST(ParseMemFree, ShapesThatGiveNothing) {
  struct Case {
    const char* text;
    const char* warning;
  } cases[] = {
      {"", "header ('') unparseable"},
      {"      total   used   free\nMem:  1  2  3\n", "unparseable"},
      // "available" in the sixth named column, five values only
      {"   total used free shared buff/cache available\nMem: 1 2 3 4 5\n", "lacks expected count of fields"},
      {"   total available\n", "lacks expected count of fields"},
      {"   total available\nMem: 1 x\n", "lacks expected count of fields"},
  };
  // A fresh LogCapture per case keeps an earlier case's warning from satisfying a later one.
  for (const auto& c : cases) {
    rig::LogCapture log;
    EXPECT_FALSE(tarn::parse_mem_free("C.7", c.text).has_value()) << c.text;
    EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("C.7"), std::string::npos);
  }
}

TEST(ParseMemFree, LastAvailableHeaderFieldWins) {
  // The header has "available" at positions 0 and 2, and the later one is used, so the value is
  // the third Mem number, 7, not the first, 5.
  EXPECT_EQ(tarn::parse_mem_free("C.1", " available x available\nMem: 5 6 7\n"), 7);
}

// Builds a VM named C.31; the reservation label is set only when non-empty, so passing "" models a
// container that lacks the label.
Container vm(const std::string& reservation) {
  Container c;
  c.name_ = "C.31";
  c.labels_["tarn.vm.is_vm"] = "y";
  if (!reservation.empty()) c.labels_["tarn.vm.memory_reservation"] = reservation;
  return c;
}

// oom_check gives nullopt when the start may go on, else a pair of the streamed text and the
// refusal message. A reservation of 32000 against 31000 available waits and times out, while 31000
// passes, so equality is enough; an unparseable `free` gives the same text in both halves.
TEST(OomCheck, Table) {
  using P = std::pair<std::string, std::string>;
  const P wait{"Waiting for previous instance to free memory", "Error: timed out waiting for memory to free"};
  const P unknown{"Error: unable to check for sufficient free memory.",
                  "Error: unable to check for sufficient free memory."};
  struct Case {
    std::string reservation;
    std::string free;
    std::optional<P> want;
  } cases[] = {
      {"32000", kFree, wait},
      {"31000", kFree, std::nullopt},
      {"1", kFree, std::nullopt},
      {"", kFree, std::nullopt},  // no label: goes on after a warning
      {"1", "   total used\nMem: 1 2\n", unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn::oom_check(vm(c.reservation), c.free), c.want) << c.reservation;
}

TEST(OomCheck, MissingLabelIsWarned) {
  rig::LogCapture log;
  EXPECT_FALSE(tarn::oom_check(vm(""), kFree));
  EXPECT_NE(log.text().find("Container C.31 lacks memory reservation annotation, proceeding anyway."),
            std::string::npos);
}

// oom_check lets the parse error escape as std::invalid_argument; pre_start_refusal turns it into
// a refusal, as VmMemoryTable shows.
TEST(OomCheck, NonNumericLabelRaises) {
  EXPECT_THROW(tarn::oom_check(vm("lots"), kFree), std::invalid_argument);
}

// ------------------------------------------------------------------ mount check

// A mount directory of the test's own, a fake process table and the
// recording unmount stand-in.
struct MountFixture {
  // dir is declared before procs so that procs' root, built from dir.path, sees an initialized
  // path, since members are built in declaration order.
  rig::TempDir dir{"prestart"};
  MountCheck mc;
  std::string record;

  rig::FakeProcTree procs{dir.path + "/proc"};

  MountFixture() {
    // mnt_dir ends in a slash because entries are formed by appending the instance name.
    mc.mnt_dir = dir.path + "/mnt/";
    mc.proc_root = procs.root;
    mc.lock_dir = dir.path;
    record = dir.path + "/unmount.calls";
  }
  void unmount_answer(const std::string& name, const std::string& answer) {
    mc.unmount_argv = {std::string(OSTRID_SOURCE_DIR) + "/tests/standins/copy_direct_standin.sh",
                       record, mc.mnt_dir + name, answer};
  }
  // One of the host's own processes.
  void process(int pid, const std::vector<std::string>& args) { procs.process(pid, args); }
  // Creates the mount directory and the instance's entry; mkdir errors are ignored, so calling it
  // again for an existing path is harmless.
  std::string entry(const std::string& name) {
    ::mkdir(mc.mnt_dir.c_str(), 0755);
    std::string e = mc.mnt_dir + name;
    ::mkdir(e.c_str(), 0755);
    return e;
  }
  // One element per newline-terminated line of the record, each line being one handler call; text
  // after the last newline is dropped.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string text = rig::read_file(record);
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
};

// Mounts a tmpfs on a path for the test's lifetime.
struct Tmpfs {
  std::string path;
  bool ok = false;
  explicit Tmpfs(std::string p) : path(std::move(p)) {
    // ok keeps whether the mount worked so a test can assert on it before relying on it; the
    // destructor detaches either way.
    ok = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~Tmpfs() { ::umount2(path.c_str(), MNT_DETACH); }
};

// A tmpfs mounted at the entry of C.5, and the unmount stand-in answering
// `answer`.
struct MountedFixture : MountFixture {
  Tmpfs fs;
  // The base fixture is built first, so mc.mnt_dir is set before entry("C.5") runs to give the
  // tmpfs its mount point.
  explicit MountedFixture(const std::string& answer) : fs(entry("C.5")) { unmount_answer("C.5", answer); }
};

// Wrapped in do/while(0) so the macro acts as one statement; it fails instead of skipping when
// rig::required() asks for every test to run.
#define REQUIRE_ROOT()                                                     \
  do {                                                                     \
    if (::geteuid() != 0) {                                                \
      if (rig::required()) FAIL() << "mount tests need root";              \
      GTEST_SKIP() << "mount tests need root";                             \
    }                                                                      \
  } while (0)

// Three stages all count as unmounted without a handler call: no mount directory, a directory
// without the entry, and an entry on the same device as its parent.
TEST(MountCheck, NothingToCheckIsUnmounted) {
  MountFixture f;
  f.unmount_answer("C.5", "success");
  EXPECT_EQ(tarn::mount_state("C.5", true, f.mc), MountState::unmounted);  // no mount directory
  f.entry("C.6");
  EXPECT_EQ(tarn::mount_state("C.5", true, f.mc), MountState::unmounted);  // no entry
  f.entry("C.5");
  EXPECT_EQ(tarn::mount_state("C.5", true, f.mc), MountState::unmounted);  // same device
  EXPECT_TRUE(f.calls().empty());
}

TEST(MountCheck, QemuNbdNamingTheInstanceIsAMount) {
  MountFixture f;
  f.entry("C.5");
  // Nothing is mounted on the entry; a host qemu-nbd whose arguments name C.5 is enough to make it
  // mounted.
  f.process(4242, {"qemu-nbd", "--connect=/dev/nbd0", "/data/C.5/disk.qcow2"});
  EXPECT_EQ(tarn::mount_state("C.5", false, f.mc), MountState::mounted);
  // C.5 is not C.52, and "." is no wildcard
  EXPECT_EQ(tarn::mount_state("C.52", false, f.mc), MountState::unmounted);
  EXPECT_EQ(tarn::mount_state("C.55", false, f.mc), MountState::unmounted);
}

// A process inside a renter's instance whose arguments name other
// instances mounts none of them; the host's own qemu-nbd of one does.
TEST(MountCheck, OnlyTheHostsOwnQemuNbdIsAMount) {
  MountFixture f;
  for (const char* n : {"C.1", "C.2", "C.3"}) f.entry(n);
  const std::string in_instance = "0::/docker/" + rig::kContainerId + "\n";
  // Each of these fails one condition: 4301 runs in the instance's pid namespace and cgroup, 4302
  // is in the host pid namespace but the instance's cgroup, 4303 is in the instance's namespace
  // with the host cgroup, so only a process with both host namespace and host cgroup counts.
  f.procs.process(4301, {"qemu-nbd", "rsync", "C.1", "C.2"}, rig::kInstancePidNs, in_instance);
  f.procs.process(4302, {"qemu-nbd", "C.2"}, rig::kHostPidNs, in_instance);
  f.procs.process(4303, {"qemu-nbd", "C.2"}, rig::kInstancePidNs, rig::kHostCgroup);
  EXPECT_EQ(tarn::mount_state("C.1", false, f.mc), MountState::unmounted);
  EXPECT_EQ(tarn::mount_state("C.2", false, f.mc), MountState::unmounted);
  f.process(4304, {"qemu-nbd", "--connect=/dev/nbd3", "/data/C.3/disk.qcow2"});
  EXPECT_EQ(tarn::mount_state("C.3", false, f.mc), MountState::mounted);
  EXPECT_EQ(tarn::mount_state("C.1", false, f.mc), MountState::unmounted);
}

TEST(MountCheck, TmpfsIsUnmountedByTheHandlerOnce) {
  REQUIRE_ROOT();
  MountedFixture f("success");
  ASSERT_TRUE(f.fs.ok);
  // an rsync of another instance whose name starts the same does not count
  f.process(4243, {"rsync", "--server", "C.52"});
  EXPECT_EQ(tarn::mount_state("C.5", true, f.mc), MountState::unmounted);
  // Exactly one handler call, its two JSON arguments separated by a tab: the operation and the
  // container id.
  EXPECT_EQ(f.calls(), std::vector<std::string>{R"({"op": "unmount_nbd"})" "\t" R"({"container_id": "C.5"})"});
}

TEST(MountCheck, FailedUnmountIsExaminedOnceMore) {
  REQUIRE_ROOT();
  MountedFixture f("stay");
  ASSERT_TRUE(f.fs.ok);
  rig::LogCapture log;
  // The handler's "stay" leaves the tmpfs in place, so the entry is examined again after the one
  // call and still found mounted.
  EXPECT_EQ(tarn::mount_state("C.5", true, f.mc), MountState::mounted);
  EXPECT_EQ(f.calls().size(), 1u);
  EXPECT_NE(log.text().find("Attempted unmount on container C.5 returned output stay"), std::string::npos);
}

TEST(MountCheck, RsyncOfTheInstanceRefusesWithoutUnmount) {
  REQUIRE_ROOT();
  MountedFixture f("success");
  ASSERT_TRUE(f.fs.ok);
  // An rsync naming this instance's mount path refuses the start before any unmount is tried, and
  // the log lists the rsync's pid.
  f.process(4244, {"rsync", "-a", "/var/lib/tarnix_ostrid/data/mnt/C.5/", "dest"});
  rig::LogCapture log;
  EXPECT_EQ(tarn::mount_state("C.5", true, f.mc), MountState::mounted);
  EXPECT_TRUE(f.calls().empty());
  EXPECT_NE(log.text().find("Rsync in progress on container C.5, cannot start VM: 4244"), std::string::npos);
}

TEST(MountCheck, HeldUnmountLockMeansBusy) {
  REQUIRE_ROOT();
  MountedFixture f("success");
  ASSERT_TRUE(f.fs.ok);
  // The lock file lives in lock_dir as ".<name>.unmount.lock"; holding it makes the check report
  // busy without calling the handler.
  int fd = ::open((f.dir.path + "/.C.5.unmount.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description: a second open of the
  // same file in this process conflicts like another process would.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(tarn::mount_state("C.5", true, f.mc), MountState::busy);
  EXPECT_TRUE(f.calls().empty());
  ::close(fd);
  EXPECT_EQ(tarn::mount_state("C.5", true, f.mc), MountState::unmounted);
}

TEST(MountCheck, UnexaminableDirectoryIsAMount) {
  MountFixture f;
  f.mc.mnt_dir = f.dir.path + "/file/";
  // mnt_dir now runs through a regular file, so looking up the entry fails; a directory that
  // cannot be examined counts as mounted and the start is refused.
  rig::write_file(f.dir.path + "/file", "x");  // ENOTDIR
  rig::LogCapture log;
  EXPECT_EQ(tarn::mount_state("C.5", false, f.mc), MountState::mounted);
  EXPECT_NE(log.text().find("Could not access directory for mount check on container C.5"), std::string::npos);
}

// The daemon's mount check looks beneath its state root, as the volume
// policy does: a mount there is seen, one of another tree is not.
TEST(MountCheck, FollowsTheStateRoot) {
  REQUIRE_ROOT();
  auto mc = tarn::mount_check_under("/srv/state");
  // Every path is derived from the root given: the mount directory and lock directory sit under
  // its data directory, and the handler script under its task_handlers.
  EXPECT_EQ(mc.mnt_dir, "/srv/state/data/mnt/");
  EXPECT_EQ(mc.lock_dir, "/srv/state/data/");
  EXPECT_EQ(mc.unmount_argv, (std::vector<std::string>{"sudo", "python3", "/srv/state/task_handlers/copy_direct.py"}));
  EXPECT_EQ(mc.proc_root, "/proc");

  rig::TempDir root("prestart-root");
  ASSERT_EQ(rig::sh("mkdir -p " + root.path + "/data/mnt/C.5"), 0);
  Tmpfs fs(root.path + "/data/mnt/C.5");
  ASSERT_TRUE(fs.ok);
  tarn::OstridCreate oc({}, "", nullptr, [](std::string) { return tarn::stream_f(); },
                        [](std::string, const nlohmann::json&, std::string) { return true; }, root.path);
  Container c;
  c.name_ = "C.5";
  {
    // is_unmounted reads OSTRID_STATE_ROOT when called: inside this scope it finds the tmpfs under
    // root, after it the empty other tree reports unmounted.
    creat_test::ScopedEnv state("OSTRID_STATE_ROOT", root.path);
    EXPECT_FALSE(oc.is_unmounted(c, false));
  }
  rig::TempDir other("prestart-other");
  creat_test::ScopedEnv state("OSTRID_STATE_ROOT", other.path);
  EXPECT_TRUE(oc.is_unmounted(c, false));
}

// ------------------------------------------------------------- pre-start refusal

class NotReady : public tarn::testing::DeviceSmiDouble {
 public:
  // Test double whose gpus_ready records each request and answers the fixed ready flag.
  NotReady(bool ready) : DeviceSmiDouble({}, "nvidia", 2), ready(ready) {}
  bool gpus_ready(const std::vector<int>& idxs, bool check_procs) override {
    asked.push_back({idxs, check_procs});
    return ready;
  }
  bool ready;
  std::vector<std::pair<std::vector<int>, bool>> asked;
};

// Answers docker inspect and free -m.
struct Recorder {
  std::vector<std::vector<std::string>> calls;
  ExecOut free_answer{0, kFree, ""};
  ExecOut inspect_answer{0, R"([{"Mounts": []}])", ""};
  tarn::ArgvRunner runner() {
    // Records every argv; `docker` commands get inspect_answer and anything else, such as `free`,
    // gets free_answer.
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return argv[0] == "docker" ? inspect_answer : free_answer;
    };
  }
};

struct Stream {
  std::vector<std::string> pieces;
  tarn::stream_fn fn() {
    // Keeps each streamed piece, ignores the numeric argument and always reports success.
    return [this](const std::string& p, double) {
      pieces.push_back(p);
      return true;
    };
  }
};

TEST(PreStartRefusal, PlainContainerWithReadyGpusStartsWithoutFree) {
  auto gpu = std::make_shared<NotReady>(true);
  Container c;
  c.name_ = "C.40";
  c.gpu_idxs_ = {1, 3};
  Recorder rec;
  Stream s;
  EXPECT_FALSE(tarn::pre_start_refusal(c, gpu.get(), s.fn(), {}, rec.runner()));
  // A container that is not a VM has its bind sources read through docker inspect but never runs
  // `free`.
  EXPECT_EQ(rec.calls, (std::vector<std::vector<std::string>>{{"docker", "inspect", "--type", "container", "C.40"}}));
  ASSERT_EQ(gpu->asked.size(), 1u);
  EXPECT_EQ(gpu->asked[0].first, (std::vector<int>{1, 3}));
  // GPUs are asked once, with the container's indices and without the process check.
  EXPECT_FALSE(gpu->asked[0].second);
}

// Docker resolves a bind source again at this start: a container whose
// source is no longer one no instance can redirect does not start.
TEST(PreStartRefusal, ContainerBindSourcesAreCheckedAgain) {
  rig::TempDir dir("prestart-binds");
  tarn::VolumePolicy policy;
  policy.mnt_root = dir.path + "/mnt";
  policy.mounts_file = dir.path + "/mounts";
  rig::write_file(policy.mounts_file, "");
  // Under the mount root: x with a subdirectory e, and root, a symlink to "/"; the mounts file is
  // empty.
  ASSERT_EQ(rig::sh("mkdir -p " + policy.mnt_root + "/x/e && ln -s / " + policy.mnt_root + "/x/root"), 0);
  // Each answer holds a volume mount, which never causes a refusal in these cases, and one bind
  // mount of the given source.
  auto bind = [](const std::string& source) {
    return ExecOut{0, R"([{"Mounts": [{"Type": "volume", "Name": "V.1", "Source": "/v"},
                                     {"Type": "bind", "Source": ")" + source + R"("}]}])", ""};
  };
  const struct {
    const char* what;
    ExecOut inspect;
    std::string refusal;  // "" when it may start
  } cases[] = {
      {"directory under the mount root", bind(policy.mnt_root + "/x"), ""},
      {"directory inside one an instance binds", bind(policy.mnt_root + "/x/e"),
       "Error: bind source " + policy.mnt_root + "/x/e refused: it lies inside " + policy.mnt_root +
           "/x, which an instance may bind"},
      {"a link to the host root swapped in", bind(policy.mnt_root + "/x/root"),
       "Error: bind source " + policy.mnt_root + "/x/root refused: it is not its own resolved path (/)"},
      {"the host root", bind("/"), "Error: bind source / refused: it is neither a quota mount nor a directory "
                                   "directly under " + policy.mnt_root},
      {"docker cannot say", ExecOut{1, "", "Error: No such container: C.40"}, "Error: cannot read the instance's mounts"},
      {"unreadable answer", ExecOut{0, "[]", ""}, "Error: cannot read the instance's mounts"},
  };
  Container c;
  c.name_ = "C.40";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Recorder rec;
    rec.inspect_answer = k.inspect;
    Stream s;
    // A refusal must also be streamed as its message plus a newline and must not ask for the VM to
    // be de-verified.
    auto r = tarn::pre_start_refusal(c, nullptr, s.fn(), {}, rec.runner(), policy);
    EXPECT_EQ(r ? r->message : "", k.refusal);
    if (r) {
      EXPECT_FALSE(r->should_vm_deverify);
      EXPECT_EQ(s.pieces, std::vector<std::string>{k.refusal + "\n"});
    }
  }
  // A VM runner's binds are the daemon's own: not looked at.
  MountFixture f;
  Recorder rec;
  rec.inspect_answer = bind("/");
  Stream s;
  // Even with a bind of "/" in the inspect answer, a VM starts and no docker command runs.
  EXPECT_FALSE(tarn::pre_start_refusal(vm("1"), nullptr, s.fn(), f.mc, rec.runner(), policy));
  for (const auto& call : rec.calls) EXPECT_NE(call[0], "docker");
}

TEST(PreStartRefusal, GpusNotReady) {
  auto gpu = std::make_shared<NotReady>(false);
  for (bool is_vm : {false, true}) {
    // Both runs use the name C.31 from vm(); for the plain case only the labels are cleared, so
    // the log text names C.31 either way.
    Container c = vm("1");
    if (!is_vm) c.labels_.clear();
    Stream s;
    Recorder rec;
    rig::LogCapture log;
    auto r = tarn::pre_start_refusal(c, gpu.get(), s.fn(), {}, rec.runner());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Error: GPU error, unable to start instance.");
    // De-verification is asked only for a VM; no runner call happens because the GPU check refuses
    // before docker inspect or `free`.
    EXPECT_EQ(r->should_vm_deverify, is_vm);
    EXPECT_EQ(s.pieces, std::vector<std::string>{"Preparing GPUs...\n"});
    EXPECT_NE(log.text().find("Unable to start VM C.31, GPUs not ready!"), std::string::npos);
    EXPECT_TRUE(rec.calls.empty());
  }
}

TEST(PreStartRefusal, VmMemoryTable) {
  // With no mount directory the mount check passes, leaving memory as the only reason to refuse.
  MountFixture f;  // no mount directory: unmounted
  struct Case {
    std::string reservation;
    ExecOut free;
    std::optional<std::string> message;
    std::vector<std::string> stream;
    bool deverify;
  } cases[] = {
      {"32000", {0, kFree, ""}, "Error: timed out waiting for memory to free",
       {"Waiting for previous instance to free memory"}, true},
      {"30000", {0, kFree, ""}, std::nullopt, {}, false},
      {"", {0, kFree, ""}, std::nullopt, {}, false},
      {"1", {1, "", "free: oops"}, "Error: unable to complete out-of-memory-check",
       {"Error: unable to complete out-of-memory check. \n"}, true},
      {"1", {0, "   total used\nMem: 1 2\n", ""}, "Error: unable to check for sufficient free memory.",
       {"Error: unable to check for sufficient free memory."}, true},
      // a label that is no number refuses instead of throwing
      {"lots", {0, kFree, ""}, "Error: pre-start check failed: stoi", {}, false},
  };
  for (const auto& k : cases) {
    Recorder rec;
    rec.free_answer = k.free;
    Stream s;
    auto r = tarn::pre_start_refusal(vm(k.reservation), nullptr, s.fn(), f.mc, rec.runner());
    ASSERT_EQ(r.has_value(), k.message.has_value()) << k.reservation;
    if (r) {
      EXPECT_EQ(r->message, *k.message);
      EXPECT_EQ(r->should_vm_deverify, k.deverify);
    }
    EXPECT_EQ(s.pieces, k.stream);
    ASSERT_EQ(rec.calls.size(), 1u);
    // `free` runs exactly once per case, under LC_ALL=C so its header keeps the English
    // "available" column the parser looks for.
    EXPECT_EQ(rec.calls[0], (std::vector<std::string>{"env", "LC_ALL=C", "free", "-m"}));
  }
}

TEST(PreStartRefusal, MountedVmIsRefused) {
  MountFixture f;
  f.entry("C.31");
  // Nothing is mounted on the entry; the host qemu-nbd naming C.31 makes it count as mounted, so
  // the start is refused without de-verification.
  f.process(4245, {"qemu-nbd", "C.31"});
  f.process(4246, {"rsync", "C.31"});
  Recorder rec;
  Stream s;
  auto r = tarn::pre_start_refusal(vm("1"), nullptr, s.fn(), f.mc, rec.runner());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "Error: container is mounted");
  EXPECT_FALSE(r->should_vm_deverify);
}

TEST(PreStartRefusal, RealFreeRuns) {
  MountFixture f;
  Stream s;
  // Without a runner the host's own `free -m` runs; a 1 MiB reservation is expected to fit.
  EXPECT_FALSE(tarn::pre_start_refusal(vm("1"), nullptr, s.fn(), f.mc));
}

}  // namespace
