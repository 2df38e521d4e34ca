// The daemon object: construction, the GPU-layer choice, the start-up checks,
// the machine id, the SSH-key overrides and the instance export.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "daemon/Ostrid.h"
#include "sync/export.h"
#include "daemon/timer_table.h"
#include "gpu/nvidia_vm_smi.h"
#include "gpu/Nvidia_smi.h"
#include "foundation/fileutil.h"
#include "foundation/store.h"
#include "tests/daemon/device_smi_double.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/sync/async_support.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using tarn::testing::as_double;
using tarn::testing::GpuFactoryRecorder;

// Returns the file's whole content through ::file_to_string.
std::string read_file(const std::string& path) { return ::file_to_string(path); }

using rig::write_file;

// False when stat fails, for example on a missing path, as well as for any entry that is not a
// directory.
bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A daemon in a directory of its own: working directory, state root and
// machine id file all inside it; no GPU layer, no dmidecode.
class OstridObject : public ::testing::Test {
 protected:
  // The directories are created when dirs_ is built, and SetUp only checks that they exist.
  void SetUp() override {
    ASSERT_FALSE(dirs_.dir.empty());
    ASSERT_TRUE(is_dir(work_));
    ASSERT_TRUE(is_dir(state_));
  }

  conf_t conf() const { return dirs_.conf(); }
  OstridSeams seams() const { return dirs_.seams(); }

  // dirs_ must stay declared before work_ and state_: members are initialised in declaration
  // order, so the references bind to strings that already exist.
  testing::DaemonDirs dirs_{"ostrid_object"};
  const std::string& work_ = dirs_.work;
  const std::string& state_ = dirs_.state;
};

TEST_F(OstridObject, ConstructionAndInitWithoutGpuLayer) {
  // The port range is read from the state root and not from the working directory.
  write_file(state_ + "/host_port_range", "40000-40100\n");
  // The second argument sets update_scripts_; the later tests pass false and expect it to be
  // false.
  Ostrid o(conf(), true, seams());

  EXPECT_EQ(o.gpu_, nullptr);
  EXPECT_TRUE(o.update_scripts_);
  EXPECT_TRUE(o.bcontdiff_);
  EXPECT_FALSE(o.connected_);
  EXPECT_EQ(o.owner_pid_.load(), 0);
  ASSERT_NE(o.pserver_socket_, nullptr);
  EXPECT_FALSE(o.pserver_socket_->is_open());
  EXPECT_FALSE(o.pserver_socket_->using_tls());
  EXPECT_EQ(o.script_path_, work_ + "/otxt_tojson.py");
  // 4194304 bytes is 4 MiB.
  EXPECT_EQ(o.read_buf_.size(), 4194304u);
  EXPECT_DOUBLE_EQ(o.get_controller_delay, 8.0);
  EXPECT_DOUBLE_EQ(o.last_try_get_controller, 0.0);
  EXPECT_TRUE(is_dir(work_ + "/instance_extra_logs"));
  EXPECT_TRUE(is_dir(work_ + "/configs"));

  // The pair for forked children: sequenced packets, not inherited by exec.
  ASSERT_GE(o.sock_parent_, 0);
  ASSERT_GE(o.sock_child_, 0);
  for (int fd : {o.sock_parent_, o.sock_child_}) {
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_SEQPACKET);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }

  // An empty string from init means success; any other text would name the failing step.
  EXPECT_EQ(o.init(), "");
  EXPECT_EQ(o.ngpus_, 0);
  EXPECT_GT(o.ncpus_, 0);
  EXPECT_EQ(o.diag_dir_, work_ + "/diagnostic-data");
  EXPECT_TRUE(is_dir(o.diag_dir_));
  EXPECT_EQ(o.diagnostic_path("x.txt"), work_ + "/diagnostic-data/x.txt");
  EXPECT_EQ(o.port_first_, 40000);
  EXPECT_EQ(o.port_last_, 40100);
  // Containers get the range minus its last two ports: 40100 - 2 = 40098, while the first port
  // stays 40000.
  EXPECT_EQ(o.container_port_range(), std::make_pair(40000, 40098));
  // With no webserver_url in the configuration, the default base is used.
  EXPECT_EQ(o.webserver_base_, Ostrid::kDefaultWebserver);
}

TEST_F(OstridObject, InitReadsTimescaleWebserverAndMissingPortRange) {
  auto c = conf();
  // timescale is given as text and read as a float.
  c["timescale"] = "0.5";
  c["webserver_url"] = "https://web.example";
  Ostrid o(c, false, seams());
  EXPECT_FALSE(o.update_scripts_);
  EXPECT_EQ(o.init(), "");
  EXPECT_FLOAT_EQ(o.timescale_, 0.5f);
  EXPECT_EQ(o.webserver_base_, "https://web.example");
  // Without a host_port_range file both ends are -1, and the container range stays (-1, -1)
  // instead of being shifted down by two.
  EXPECT_EQ(o.port_first_, -1);
  EXPECT_EQ(o.port_last_, -1);
  EXPECT_EQ(o.container_port_range(), std::make_pair(-1, -1));
}

TEST_F(OstridObject, InitThrowsOnTimescaleThatIsNoNumber) {
  auto c = conf();
  c["timescale"] = "fast";
  Ostrid o(c, false, seams());
  // A timescale that does not parse as a number makes init throw std::invalid_argument instead of
  // keeping a default.
  EXPECT_THROW(o.init(), std::invalid_argument);
}

TEST_F(OstridObject, DiscoveryValuesComeFromTheValueStore) {
  {
    // The first daemon is built in its own scope and destroyed before the values are stored, so
    // only the second construction can read them.
    Ostrid o(conf(), false, seams());
    // A stored pair as discovery leaves it.
    write_to_store(
        work_ + "/get_controller_delay", 23UL, [](unsigned long v) { return std::optional<std::string>(std::to_string(v)); },
        [](const std::string& t) { return std::optional<unsigned long>(std::stoul(t)); }, std::nullopt, true);
    write_to_store(
        work_ + "/last_try_get_controller", 1700000000UL,
        [](unsigned long v) { return std::optional<std::string>(std::to_string(v)); },
        [](const std::string& t) { return std::optional<unsigned long>(std::stoul(t)); }, std::nullopt, true);
  }
  Ostrid o(conf(), false, seams());
  // The stored unsigned values come back as doubles: 23 and 1700000000.
  EXPECT_DOUBLE_EQ(o.get_controller_delay, 23.0);
  EXPECT_DOUBLE_EQ(o.last_try_get_controller, 1700000000.0);
}

TEST_F(OstridObject, UnparsableStoredDiscoveryValuesKeepTheDefaults) {
  // The test lays out a store by hand, a directory holding a version file and a HEAD symlink to
  // it, whose content "soon" does not parse as a number.
  ASSERT_EQ(::mkdir((work_ + "/get_controller_delay").c_str(), 0755), 0);
  write_file(work_ + "/get_controller_delay/v1", "soon");
  ASSERT_EQ(::symlink((work_ + "/get_controller_delay/v1").c_str(), (work_ + "/get_controller_delay/HEAD").c_str()), 0);
  Ostrid o(conf(), false, seams());
  // A value that fails to parse leaves the constructor defaults of 8.0 and 0.0 in place instead of
  // failing start-up.
  EXPECT_DOUBLE_EQ(o.get_controller_delay, 8.0);
  EXPECT_DOUBLE_EQ(o.last_try_get_controller, 0.0);
}

// --- machine id ---

TEST_F(OstridObject, MachineIdIsGeneratedOnceKeptPrivateAndStable) {
  ::testing::internal::CaptureStdout();
  std::string id;
  {
    Ostrid o(conf(), false, seams());
    // The id is copied out, so the daemon can be destroyed before standard output is read back.
    id = o.machine_id_;
  }
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;
  EXPECT_EQ(read_file(work_ + "/machine_id"), id);
  struct stat st;
  ASSERT_EQ(::stat((work_ + "/machine_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only a fingerprint reaches the log.
  EXPECT_EQ(out.find(id), std::string::npos);
  // Even the first 16 characters must not appear, so the log gives away no prefix of the id; only
  // key_fingerprint(id) may be printed.
  EXPECT_EQ(out.find(id.substr(0, 16)), std::string::npos);
  EXPECT_NE(out.find(key_fingerprint(id)), std::string::npos);

  // A second daemon on the same file reads back the same id.
  Ostrid again(conf(), false, seams());
  EXPECT_EQ(again.machine_id_, id);
}

TEST_F(OstridObject, MachineIdFileOfSixtyFourCharactersAndANewlineIsTakenWhole) {
  const std::string text = std::string(64, 'a') + "\n";
  write_file(work_ + "/machine_id", text);
  Ostrid o(conf(), false, seams());
  // The 65-byte text, including its newline, is used as the id, and the file is not rewritten.
  EXPECT_EQ(o.machine_id_, text);
  EXPECT_EQ(read_file(work_ + "/machine_id"), text);
}

// The operator must look: a short file is neither used nor replaced.
TEST_F(OstridObject, ShortMachineIdFileStopsStartUpAndIsKept) {
  const std::string text(63, 'b');
  write_file(work_ + "/machine_id", text);
  // The constructor itself throws, so a daemon with a short id is never built.
  EXPECT_THROW(Ostrid(conf(), false, seams()), MachineIdError);
  EXPECT_EQ(read_file(work_ + "/machine_id"), text);
}

TEST_F(OstridObject, FailingMachineIdReadStopsStartUpAndKeepsTheStoredId) {
  const std::string id(64, 'c');
  write_file(work_ + "/machine_id", id);
  auto s = seams();
  // The seam reports a read failure even though the file holds a valid 64-character id, so the
  // stored id must not be used as a fallback.
  s.read_machine_id = [](const std::string&) {
    MachineIdRead r;
    r.status = MachineIdRead::kFailed;
    r.error = "cannot read: Input/output error";
    return r;
  };
  try {
    Ostrid o(conf(), false, s);
    ADD_FAILURE() << "start-up went on with machine id " << o.machine_id_;
  } catch (const MachineIdError& e) {
    // The reader's error text is carried into the exception message.
    EXPECT_NE(std::string(e.what()).find("Input/output error"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(work_ + "/machine_id"), id);
}

TEST_F(OstridObject, EmptyMachineIdFileNameGivesAFreshIdEveryTime) {
  auto c = conf();
  // An empty machineid_fn makes each daemon generate an id and store none.
  c["machineid_fn"] = "";
  Ostrid a(c, false, seams());
  Ostrid b(c, false, seams());
  EXPECT_EQ(a.machine_id_.size(), 64u);
  EXPECT_NE(a.machine_id_, b.machine_id_);
}

TEST_F(OstridObject, PrivateP2pKeyIsWrittenForRootOnly) {
  auto c = conf();
  // installpath ends in a slash and points into the working directory; the keys are expected under
  // work_ + "/.ssh".
  c["installpath"] = work_ + "/data/";
  ASSERT_EQ(::mkdir((work_ + "/data").c_str(), 0755), 0);
  Ostrid o(c, false, seams());
  o.set_p2p_key("PRIVATE", "PUBLIC");
  EXPECT_EQ(read_file(work_ + "/.ssh/id_rsa"), "PRIVATE");
  EXPECT_EQ(read_file(work_ + "/.ssh/id_rsa.pub"), "PUBLIC");
  struct stat st;
  ASSERT_EQ(::stat((work_ + "/.ssh/id_rsa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// --- start-up checks ---

// The loop runs the diff in the pass after an instance's creation ended, not
// only when its timer says so; a creation that still runs, an end already
// seen, or another step's end brings nothing forward. The loop's clock stands
// still, so only an ended creation can make the diff due. Every pass reads
// the results that arrived, of every kind, and lets their children go.
TEST_F(OstridObject, AnEndedCreationBringsTheDiffForward) {
  // Held for the whole test, so the SIGCHLD setting lasts as long as the children it covers.
  asynctest::IgnoreSigchld disposition;
  const double now = 2e9;
  auto s = seams();
  s.now = [now] { return now; };
  Ostrid o(conf(), false, s);
  // A timescale of 0 together with the fixed clock keeps time from advancing between passes.
  o.timescale_ = 0.0f;
  int diffs = 0;
  // The table has every row up to kPhoneRow; each row has a 1e9-second interval and last ran at
  // now, so no row comes due on its own timer.
  std::vector<option> table(static_cast<std::size_t>(timer::kPhoneRow + 1));
  for (auto& r : table) {
    r.mindur = r.maxdur = 1e9;
    r.last_run = now;
  }
  // The diff row only counts its runs, so diffs records how often the loop chose to run the diff.
  table[static_cast<std::size_t>(timer::kDiffRow)].pcmd_ = [&] {
    ++diffs;
    return true;
  };
  double lmsgtime = now;
  auto loop_pass = [&] {
    o.inner_loop(table, lmsgtime, timer::kDiffRow, timer::kConListRow, timer::kImgListRow, timer::kPhoneRow);
  };
  // A task whose step never ends waits forever in pause(); otherwise the step returns done at
  // once.
  auto task = [](const std::string& name, Command kind, bool ends) {
    Task t;
    t.name_ = name;
    t.cmd_ = kind;
    t.step_ = [ends](ContainerResult) {
      while (!ends) ::pause();
      return ContainerResult::done();
    };
    return t;
  };
  std::vector<pid_t> ended;
  // Each ended task is created, its child pid is recorded, and the test waits until its result has
  // arrived, so the next loop pass sees it.
  auto start_ended = [&](const std::string& name, Command kind) {
    ASSERT_EQ(o.async_mgr_.create_task(task(name, kind, true)).status, TaskCreateStatus::CREATED);
    ended.push_back(asynctest::child_of(o.async_mgr_, name, kind));
    ASSERT_TRUE(asynctest::await_delivered(o.async_mgr_, name, kind));
  };
  // True when the entry holds a ContainerResult and the last ended child is no longer alive; it
  // only checks ended.back(), so it must be called right after its start_ended.
  auto read = [&](const std::string& name, Command kind) {
    const auto& e = o.async_mgr_.m_.at({name, kind});
    return e && std::holds_alternative<ContainerResult>(e->outcome_) && !asynctest::alive(ended.back());
  };

  loop_pass();
  EXPECT_EQ(diffs, 0) << "nothing ended";
  // This creation never ends, so its child keeps running through every pass.
  ASSERT_EQ(o.async_mgr_.create_task(task("C.4101", Command::Create, false)).status, TaskCreateStatus::CREATED);
  const pid_t slow = asynctest::child_of(o.async_mgr_, "C.4101", Command::Create);
  loop_pass();
  EXPECT_EQ(diffs, 0) << "a running creation";
  start_ended("C.4103", Command::Start);
  loop_pass();
  EXPECT_EQ(diffs, 0) << "an ended start";
  // A start's result is read and its child let go even though no diff follows.
  EXPECT_TRUE(read("C.4103", Command::Start)) << "an ended start's child still waits";
  start_ended("C.4102", Command::Create);
  loop_pass();
  EXPECT_EQ(diffs, 1) << "an ended creation";
  EXPECT_TRUE(read("C.4102", Command::Create)) << "an ended creation's child still waits";
  loop_pass();
  // A second pass over the same ended creation does not count it again.
  EXPECT_EQ(diffs, 1) << "the same end twice";
  // The never-ending creation child is killed with its process group so it does not outlive the
  // test.
  asynctest::kill_group(slow);
}

// dmidecode_check returns "" on success and the output itself on failure.
TEST(DmidecodeCheck, NeedsLengthAndTheThreeSections) {
  const std::string sections = "BIOS Information\nProcessor Information\nMemory Device\n";
  // The three section names are padded to exactly 100 characters; with 99 characters the check
  // fails, so 100 is the smallest accepted length.
  std::string exactly100 = sections + std::string(100 - sections.size(), 'x');
  ASSERT_EQ(exactly100.size(), 100u);
  EXPECT_EQ(dmidecode_check(exactly100), "");

  struct Case {
    std::string output;
  } failing[] = {
      {exactly100.substr(0, 99)},
      {"sudo: dmidecode: command not found\n"},
      {std::string(200, 'x') + "Processor Information Memory Device"},
      {std::string(200, 'x') + "BIOS Information Memory Device"},
      {std::string(200, 'x') + "BIOS Information Processor Information"},
  };
  // Each failing case returns its own output unchanged: too short, a shell error, and three texts
  // that each lack one of the three sections.
  for (const auto& c : failing) EXPECT_EQ(dmidecode_check(c.output), c.output);
}

// --- GPU-layer choice ---

struct ChoiceCase {
  const char* name;
  conf_t conf;
  bool vms;
  // The answer the iommu callback gives; the table shows it is asked only when nvidia_vm is
  // requested.
  bool iommu;
  int nvidia_gpus, amd_gpus;
  bool amd_throws;
  const char* chosen;  // kind of the layer, "" for none
  bool throws_no_gpus;
  bool blocks_vms;
  // The order in which the recorder saw factories called, with "amd(threw)" for an AMD constructor
  // that threw.
  std::vector<std::string> built;
};

TEST(GpuLayerChoice, EveryPathOfTheChoice) {
  // The cases show that skip_nv wins by being present even with an empty value; detection builds
  // the NVIDIA layer first and falls to AMD only when NVIDIA sees 0 GPUs; and an unknown gpu_type
  // such as "intel" is treated as automatic detection.
  const ChoiceCase cases[] = {
      {"skip_nv", {{"skip_nv", "true"}}, false, true, 2, 2, false, "", false, false, {}},
      {"skip_nv wins over gpu_type", {{"skip_nv", ""}, {"gpu_type", "nvidia"}}, true, true, 2, 0, false, "", false, false, {}},
      {"nvidia", {{"gpu_type", "nvidia"}}, false, true, 0, 0, false, "nvidia", false, false, {"nvidia"}},
      {"nvidia with VMs", {{"gpu_type", "nvidia"}}, true, true, 0, 0, false, "nvidia_vm", false, true, {"nvidia_vm"}},
      {"amd", {{"gpu_type", "amd"}}, true, false, 4, 0, false, "amd", false, false, {"amd"}},
      {"nvidia_vm ready", {{"gpu_type", "nvidia_vm"}}, true, true, 0, 0, false, "nvidia_vm", false, false, {"nvidia_vm"}},
      {"nvidia_vm not ready, no VMs", {{"gpu_type", "nvidia_vm"}}, false, false, 0, 0, false, "nvidia", false, false, {"nvidia"}},
      {"nvidia_vm not ready, VMs", {{"gpu_type", "nvidia_vm"}}, true, false, 0, 0, false, "nvidia_vm", false, true, {"nvidia_vm"}},
      {"detect nvidia", {}, false, true, 2, 1, false, "nvidia", false, false, {"nvidia"}},
      {"detect amd", {}, false, true, 0, 1, false, "amd", false, false, {"nvidia", "amd"}},
      {"detect nothing, amd throws", {}, false, true, 0, 0, true, "", true, false, {"nvidia", "amd(threw)"}},
      {"detect nothing, amd empty", {}, false, true, 0, 0, false, "", true, false, {"nvidia", "amd"}},
      {"other gpu_type detects", {{"gpu_type", "intel"}}, true, false, 0, 3, false, "amd", false, false, {"nvidia", "amd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GpuFactoryRecorder rec;
    rec.nvidia_gpus = c.nvidia_gpus;
    // Both NVIDIA factories see the same count, so the host and VM paths differ only in which
    // layer gets built.
    rec.nvidia_vm_gpus = c.nvidia_gpus;
    rec.amd_gpus = c.amd_gpus;
    rec.amd_throws = c.amd_throws;
    conf_t conf = c.conf;
    int iommu_asked = 0;
    auto choose = [&] {
      return choose_gpu_layer(
          conf, rec.factories(), [&] { return c.vms; },
          [&] {
            ++iommu_asked;
            return c.iommu;
          });
    };
    std::shared_ptr<Device_smi> layer;
    if (c.throws_no_gpus) {
      ::testing::internal::CaptureStdout();
      try {
        choose();
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No GPUs detected");
      }
      std::string out = ::testing::internal::GetCapturedStdout();
      // The "no AMD gpus detected" line is printed only when the AMD constructor threw during
      // detection, not when it simply found none.
      EXPECT_EQ(out.find("no AMD gpus detected\n") != std::string::npos, c.amd_throws);
    } else {
      layer = choose();
      if (std::string(c.chosen).empty()) {
        EXPECT_EQ(layer, nullptr);
      } else {
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(as_double(layer)->kind, c.chosen);
      }
    }
    EXPECT_EQ(rec.built, c.built);
    // block_vm_create is added only when VMs exist and the VM layer is used without a ready IOMMU
    // or without nvidia_vm being requested.
    EXPECT_EQ(conf.count("block_vm_create") == 1, c.blocks_vms);
    if (c.blocks_vms) {
      EXPECT_EQ(conf["block_vm_create"], "t");
      // The VM layer is built after the flag is set: its copy carries it.
      ASSERT_FALSE(rec.confs.empty());
      EXPECT_EQ(rec.confs.back().at("block_vm_create"), "t");
    }
    // rfind(prefix, 0) == 0 is a prefix test: only cases named "nvidia_vm …", the ones that
    // request nvidia_vm, ask about IOMMU, and each asks exactly once.
    EXPECT_EQ(iommu_asked, std::string(c.name).rfind("nvidia_vm", 0) == 0 ? 1 : 0);
  }
}

TEST(GpuLayerChoice, AmdConstructorFailureWithAmdChosenPassesThrough) {
  GpuFactoryRecorder rec;
  rec.amd_throws = true;
  conf_t conf{{"gpu_type", "amd"}};
  // With amd chosen explicitly, the AMD constructor's exception reaches the caller instead of
  // being caught and printed as it is during detection.
  EXPECT_THROW(choose_gpu_layer(conf, rec.factories(), [] { return false; }, [] { return true; }),
               std::runtime_error);
}

// No nvidia-smi and no AMD GPU here: detection finds nothing, while an
// explicit "nvidia" gets the NVIDIA host layer.
TEST(GpuLayerChoice, BuiltinLayersOnAHostWithoutGpus) {
  conf_t detect;
  ::testing::internal::CaptureStdout();
  // The real factories find nothing on this host, so detection throws after printing the AMD
  // message.
  EXPECT_THROW(choose_gpu_layer(detect, GpuLayerFactories::builtin(), [] { return false; }, [] { return false; }),
               std::runtime_error);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("no AMD gpus detected"), std::string::npos);

  conf_t nvidia{{"gpu_type", "nvidia"}};
  auto layer = choose_gpu_layer(nvidia, GpuLayerFactories::builtin(), [] { return false; }, [] { return false; });
  ASSERT_NE(layer, nullptr);
  EXPECT_NE(dynamic_cast<Nvidia_smi*>(layer.get()), nullptr);
  conf_t amd{{"gpu_type", "amd"}};
  EXPECT_THROW(choose_gpu_layer(amd, GpuLayerFactories::builtin(), [] { return false; }, [] { return false; }),
               std::runtime_error);

  // The VM layer, on the hypervisor the configuration names.
  conf_t vm{{"gpu_type", "nvidia_vm"}, {"libvirt_uri", "test:///default"}};
  auto vm_layer = choose_gpu_layer(vm, GpuLayerFactories::builtin(), [] { return false; }, [] { return true; });
  ASSERT_NE(vm_layer, nullptr);
  auto* as_vm = dynamic_cast<Nvidia_VM_smi*>(vm_layer.get());
  ASSERT_NE(as_vm, nullptr);
  EXPECT_EQ(as_vm->uri(), "test:///default");
  EXPECT_EQ(as_vm->can_vm(), 2);  // no nvidia modules on this host
  conf_t blocked{{"gpu_type", "nvidia_vm"}};
  auto blocked_layer =
      choose_gpu_layer(blocked, GpuLayerFactories::builtin(), [] { return true; }, [] { return false; });
  ASSERT_NE(dynamic_cast<Nvidia_VM_smi*>(blocked_layer.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Nvidia_VM_smi*>(blocked_layer.get())->uri(), "qemu:///system");
  EXPECT_EQ(blocked_layer->can_vm(), 3);
}

TEST_F(OstridObject, GpuLayerIsChosenAtConstructionAndCountedByInit) {
  GpuFactoryRecorder rec;
  rec.nvidia_gpus = 2;
  auto c = conf();
  // skip_nv is removed so that a GPU layer is chosen at all.
  c.erase("skip_nv");
  c["gpu_type"] = "nvidia_vm";
  auto s = seams();
  s.gpu = rec.factories();
  // nvidia_vm without a ready IOMMU and without VMs falls back to the host NVIDIA layer, as in the
  // table case "nvidia_vm not ready, no VMs".
  s.iommu_ok = [] { return false; };
  // A VM instance on the engine would choose the VM layer: other tests make
  // such instances on the shared engine, so this daemon sees none.
  rig::NoEngine no_engine(dirs_.dir);
  Ostrid o(c, false, s);
  ASSERT_NE(o.gpu_, nullptr);
  EXPECT_EQ(as_double(o.gpu_)->kind, "nvidia");
  EXPECT_EQ(o.init(), "");
  EXPECT_EQ(o.ngpus_, 2);
  // init calls the layer's init exactly once and takes ngpus_ from it.
  EXPECT_EQ(as_double(o.gpu_)->init_calls, 1);
}

TEST_F(OstridObject, NoGpuWithoutSkipNvEndsTheProcessWithStatusOne) {
  // The threadsafe style runs the death-test child as a fresh run of the test binary, which avoids
  // forking a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto c = conf();
  c.erase("skip_nv");
  c["gpu_type"] = "nvidia";
  auto s = seams();
  EXPECT_EXIT(
      {
        GpuFactoryRecorder rec;
        s.gpu = rec.factories();  // a layer that sees no GPU
        Ostrid o(c, false, s);
        o.init();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(OstridObject, AutomaticDetectionWithoutGpusFailsConstruction) {
  auto c = conf();
  c.erase("skip_nv");
  auto s = seams();
  GpuFactoryRecorder rec;
  s.gpu = rec.factories();
  ::testing::internal::CaptureStdout();
  // Automatic detection with factories that see no GPU throws from the constructor, while the
  // explicit "nvidia" in the test above gets as far as init.
  EXPECT_THROW(Ostrid(c, false, s), std::runtime_error);
  ::testing::internal::GetCapturedStdout();
}

// --- SSH-key overrides ---

TEST_F(OstridObject, OverrideSshTable) {
  Ostrid o(conf(), false, seams());
  std::vector<Container> targets(2);
  targets[0].name_ = "C.1";
  targets[0].SSHpubkey_ = "ssh-ed25519 AAAA controller1";
  targets[1].name_ = "C.2";
  targets[1].SSHpubkey_ = "ssh-ed25519 AAAA controller2";
  const std::string file = work_ + "/container_data.json";

  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* key1;
    const char* key2;
  } cases[] = {
      {"no file", nullptr, "ssh-ed25519 AAAA controller1", "ssh-ed25519 AAAA controller2"},
      {"one of two", R"({"C.2":"ssh-rsa LOCAL","C.9":"other"})", "ssh-ed25519 AAAA controller1", "ssh-rsa LOCAL"},
      {"both", R"({"C.1":"k1","C.2":"k2"})", "k1", "k2"},
      {"array", R"(["C.1","k"])", "ssh-ed25519 AAAA controller1", "ssh-ed25519 AAAA controller2"},
      {"not JSON", "{C.1: k}", "ssh-ed25519 AAAA controller1", "ssh-ed25519 AAAA controller2"},
      {"text after the value", R"({"C.1":"k1"} trailing)", "k1", "ssh-ed25519 AAAA controller2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    if (c.content) write_file(file, c.content);
    // overrideSSH returns changed copies, with names and order kept.
    auto out = o.overrideSSH(targets);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].SSHpubkey_, c.key1);
    EXPECT_EQ(out[1].SSHpubkey_, c.key2);
    EXPECT_EQ(out[0].name_, "C.1");
    // The input is never changed.
    EXPECT_EQ(targets[0].SSHpubkey_, "ssh-ed25519 AAAA controller1");
  }

  write_file(file, R"({"C.1":42})");
  // A non-string value throws json type_error instead of being skipped as bad input is above.
  EXPECT_THROW(o.overrideSSH(targets), nlohmann::json::type_error);
}

// --- instance export ---

TEST(ExportContainer, CommandIsAnArgumentVectorOfCheckedValues) {
  // The image reference is push_to, a slash and image_name; the container name goes into both the
  // commit message and the argument after it.
  auto argv = export_container_argv(json{{"container", "C.7"}, {"image_name", "snap:1"}, {"push_to", "127.0.0.1:5000/team"}});
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv, (std::vector<std::string>{"docker", "commit", "-m", "ostrid export of C.7", "C.7",
                                             "127.0.0.1:5000/team/snap:1"}));
}

TEST(ExportContainer, HostileValuesRunNothing) {
  // Rejected values: shell separators, spaces, "..", a bare "C.", a name without the C. form,
  // command substitution, a leading dash, backticks, upper case, an empty image name and a
  // trailing newline.
  const json cases[] = {
      {{"container", "C.7; rm -rf /"}, {"image_name", "snap:1"}, {"push_to", "reg"}},
      {{"container", "C.7 --help"}, {"image_name", "snap:1"}, {"push_to", "reg"}},
      {{"container", "../C.7"}, {"image_name", "snap:1"}, {"push_to", "reg"}},
      {{"container", "C."}, {"image_name", "snap:1"}, {"push_to", "reg"}},
      {{"container", "web"}, {"image_name", "snap:1"}, {"push_to", "reg"}},
      {{"container", "C.7"}, {"image_name", "snap:1 $(id)"}, {"push_to", "reg"}},
      {{"container", "C.7"}, {"image_name", "snap:1"}, {"push_to", "-H tcp://evil"}},
      {{"container", "C.7"}, {"image_name", "snap:1"}, {"push_to", "reg`id`"}},
      {{"container", "C.7"}, {"image_name", "Snap"}, {"push_to", "reg"}},
      {{"container", "C.7"}, {"image_name", ""}, {"push_to", "reg"}},
      {{"container", "C.7"}, {"image_name", "snap:1\n"}, {"push_to", "reg"}},
  };
  for (const auto& msg : cases) {
    SCOPED_TRACE(msg.dump());
    EXPECT_FALSE(export_container_argv(msg).has_value());
  }
}

TEST(ExportContainer, MissingOrNonStringMembersThrow) {
  const json cases[] = {
      {{"image_name", "snap:1"}, {"push_to", "reg"}},
      {{"container", "C.7"}, {"push_to", "reg"}},
      {{"container", "C.7"}, {"image_name", "snap:1"}},
      {{"container", 7}, {"image_name", "snap:1"}, {"push_to", "reg"}},
      {{"container", "C.7"}, {"image_name", json::array()}, {"push_to", "reg"}},
  };
  // A missing or non-string member throws json type_error from OnExportContainer itself.
  for (const auto& msg : cases) EXPECT_THROW(OnExportContainer(msg, {}, {}), nlohmann::json::type_error) << msg.dump();
}

// A docker on PATH that records its commits (it lists no instance and holds
// no image): hostile messages reach it never, a valid one once.
TEST(ExportContainer, OnlyTheValidMessageStartsDocker) {
  rig::TempDir tmp("export_fake_docker");
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  const std::string record = dir + "/calls";
  // The fake docker fails any image inspect and appends the arguments of each commit to the record
  // file; all other commands succeed silently.
  write_file(dir + "/docker", "#!/bin/sh\ncase \"$1 $2\" in\n  'image inspect') echo 'No such image' >&2; exit 1 ;;\n"
                              "  commit*) echo \"$*\" >> '" + record + "' ;;\nesac\nexit 0\n");
  ::chmod((dir + "/docker").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);

  OnExportContainer(json{{"container", "C.1;touch x"}, {"image_name", "a:1"}, {"push_to", "reg"}}, {}, {});
  OnExportContainer(json{{"container", "C.1"}, {"image_name", "a:1 b"}, {"push_to", "reg"}}, {}, {});
  OnExportContainer(json{{"container", "C.2"}, {"image_name", "good:2"}, {"push_to", "reg"}}, {}, {});
  ::setenv("PATH", old_path.c_str(), 1);

  std::string calls;
  // The export finishes after OnExportContainer returns, so the record is polled up to 300 times
  // at 50 ms, about 15 seconds.
  for (int i = 0; i < 300 && calls.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls = read_file(record);
  }
  // Exactly one line: the two hostile messages started nothing.
  EXPECT_EQ(calls, "commit -m ostrid export of C.2 C.2 reg/good:2\n");
}

TEST(ExportContainerRig, CommitsARealInstanceToAnImage) {
  REQUIRE_RIG();
  const std::string image = rig::get("OSTRID_TEST_IMAGE");
  ASSERT_FALSE(image.empty());
  rig::DockerGuard made;
  const std::string name = made.instance_name();
  // substr(2) drops the name's first two characters before building the tag.
  const std::string tag = "ostrid-export-" + name.substr(2) + ":1";
  const std::string ref = "localhost/" + tag;
  made.image(ref);
  ASSERT_EQ(rig::sh("docker create --name " + name + " " + image + " sh >/dev/null 2>&1"), 0);

  OnExportContainer(json{{"container", name}, {"image_name", tag}, {"push_to", "localhost"}}, {}, {});

  bool found = false;
  // The commit finishes asynchronously, so the image is polled up to 600 times at 100 ms, about 60
  // seconds.
  for (int i = 0; i < 600 && !found; ++i) {
    found = rig::sh("docker image inspect " + ref + " >/dev/null 2>&1") == 0;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(found) << "no image " << ref;
}

}  // namespace
}  // namespace tarn
