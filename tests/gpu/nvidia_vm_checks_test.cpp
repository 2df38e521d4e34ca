/*
 * Tests the checks run on the host before a VM launch with NVIDIA GPUs. They cover reading module
 * listings into a tree and walking the users of nvidia for busy foreign modules, parsing verbose
 * fuser output and deciding which holders may stay, and screening GPU identifiers before
 * nvidia-smi sees them. They also cover the modeset, minor-number, process and IOMMU-group checks.
 * The fixture tests build a sysfs-like tree through HostFixture and put a scripted nvidia-smi in
 * its bin directory; that program records each call and replies with the text and exit code a case
 * sets. Each case opens its own rig::LogCapture, so the warning a failing check logs can be
 * matched against the case.
 */
#include "gpu/checks/nvidia_vm_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gpu/host_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace tarn::nvidia_vm;
using gpu_test::HostFixture;
using gpu_test::NvidiaSmiStandin;

// Wraps the listing in a stream because check_modules reads an istream, so table cases can give
// plain strings.
bool modules_pass(const std::string& text) {
  std::istringstream in(text);
  return check_modules(in);
}

// ---- module tree ----

TEST(ModuleTree, ReadsCountsAndUsers) {
  // Each line is name, size, use count, users and state. The trailing comma after the users of
  // nvidia must not add an empty name, and the last line has only two fields.
  std::istringstream in(
      "nvidia_uvm 1234 0 - Live 0x0000000000000000\n"
      "nvidia 5678 3 nvidia_uvm,nvidia_modeset, Live 0x0 (POE)\n"
      "odd 1 - - Live 0x0\n"
      "short 1\n");
  auto tree = make_module_tree(in);
  EXPECT_EQ(tree["nvidia"].first, 3);
  EXPECT_EQ(tree["nvidia"].second, (std::vector<std::string>{"nvidia_uvm", "nvidia_modeset"}));
  // A '-' in the users field gives an empty list, not a list holding "-".
  EXPECT_TRUE(tree["nvidia_uvm"].second.empty());
  EXPECT_EQ(tree["odd"].first, -1);  // "-": unknown, taken as in use
  // A line with too few fields is skipped, not stored with default values.
  EXPECT_EQ(tree.count("short"), 0u);
}

// The walk starts at nvidia and follows its users. Modules of the driver's own set pass even when
// in use, but their users are checked in turn, so vbar behind nvidia_modeset fails. A foreign user
// with count 0 passes and its own users are not followed, so busy, with 9, is never reached.
TEST(ModuleCheck, Table) {
  struct Case {
    const char* name;
    const char* modules;
    bool pass;
    // Only read when pass is false.
    const char* named;  // module the warning names
  } cases[] = {
      {"no nvidia line", "snd 100 2 - Live 0x0\n", true, ""},
      {"only the driver's own set, all in use",
       "nvidia 1 5 nvidia_uvm,nvidia_modeset, Live 0x0\nnvidia_modeset 1 2 nvidia_drm, Live 0x0\n"
       "nvidia_uvm 1 4 - Live 0x0\nnvidia_drm 1 7 - Live 0x0\n",
       true, ""},
      {"foreign user idle", "nvidia 1 1 vfoo, Live 0x0\nvfoo 1 0 - Live 0x0\n", true, ""},
      {"foreign user in use", "nvidia 1 1 vfoo, Live 0x0\nvfoo 1 2 - Live 0x0\n", false, "vfoo"},
      {"foreign user behind the set",
       "nvidia 1 1 nvidia_modeset, Live 0x0\nnvidia_modeset 1 1 vbar, Live 0x0\nvbar 1 1 - Live 0x0\n", false,
       "vbar"},
      {"through an idle foreign module is never visited",
       "nvidia 1 1 idle, Live 0x0\nidle 1 0 busy, Live 0x0\nbusy 1 9 - Live 0x0\n", true, ""},
      {"a '-' count counts as in use", "nvidia 1 1 vfoo, Live 0x0\nvfoo 1 - - Live 0x0\n", false, "vfoo"},
      {"a user not listed counts as idle", "nvidia 1 1 ghost, Live 0x0\n", true, ""},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so a warning from an earlier case cannot satisfy this case's
    // search.
    rig::LogCapture log;
    EXPECT_EQ(modules_pass(c.modules), c.pass) << c.name;
    if (!c.pass) {
      EXPECT_NE(log.text().find(std::string("module '") + c.named + "' in use; canceling VM launch."),
                std::string::npos)
          << c.name << ": " << log.text();
    }
  }
}

// ---- fuser output ----

TEST(FuserParse, Table) {
  // fuser's column heading, which the parser must skip without treating it as malformed.
  const std::string header = "                     USER        PID ACCESS COMMAND\n";
  // The first record starts with the file name and a colon; the second is a continuation line with
  // no file name. Both must give a record.
  auto ok = parse_verbose_fuser_output(header + "/dev/nvidia0:        root       1234 F.... Xorg\n" +
                                       "                     nobody      77 f.... some tool\n");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].user, "root");
  EXPECT_EQ((*ok)[0].pid, 1234);
  EXPECT_EQ((*ok)[0].access, "F....");
  EXPECT_EQ((*ok)[0].command, "Xorg");
  EXPECT_EQ((*ok)[1].user, "nobody");
  // Fields are split on whitespace, so "some tool" keeps only its first word as the command.
  EXPECT_EQ((*ok)[1].command, "some");  // first word only

  // A header alone and an empty text both give a present but empty list, unlike the nullopt a
  // malformed line gives.
  auto only_header = parse_verbose_fuser_output(header);
  ASSERT_TRUE(only_header.has_value());
  EXPECT_TRUE(only_header->empty());
  EXPECT_TRUE(parse_verbose_fuser_output("").has_value());

  // Four fields, a pid that is not a number, fuser's own complaint, the
  // kernel's line: malformed, never passed over.
  for (const char* bad : {"/dev/nvidia0:        root       1234 F....\n",
                          "/dev/nvidia0:        root       12x4 F.... Xorg\n",
                          "Cannot stat file /proc/1/fd/0: Permission denied\n",
                          "/dev/nvidia0:        root     kernel mount /dev\n"})
    EXPECT_FALSE(parse_verbose_fuser_output(header + bad).has_value()) << bad;
}

// The plain column is the answer with gpu_tools false, and the tools column with it true. User
// nobody and nvidia-persistenced pass in both modes, and Xorg in neither. nvidia-smi and
// bandwidthTest pass only with gpu_tools. Names are matched whole, so nvidia-smi2 and nobody2 are
// refused.
TEST(FuserHolders, Table) {
  struct Case {
    const char* user;
    const char* command;
    bool plain;  // gpu_tools false
    bool tools;  // gpu_tools true
  } cases[] = {
      {"nobody", "anything", true, true},
      {"root", "nvidia-persistenced", true, true},
      {"nvidia", "nvidia-persistenced", true, true},
      {"root", "Xorg", false, false},
      {"root", "nvidia-smi", false, true},
      {"root", "bandwidthTest", false, true},
      {"root", "nvidia-smi2", false, false},
      {"nobody2", "sleep", false, false},
  };
  for (const auto& c : cases) {
    // The pid and access string stay fixed; the cases vary only the user and the command.
    VerboseFuserLine line{c.user, 42, "F....", c.command};
    EXPECT_EQ(allowed_holder(line, false), c.plain) << c.user << " " << c.command;
    EXPECT_EQ(allowed_holder(line, true), c.tools) << c.user << " " << c.command;
  }
}

// ---- identifiers ----

TEST(GpuIds, OnlyUuidsAndBusIdsReachNvidiaSmi) {
  // The two accepted forms are a lower-case GPU- UUID in 8-4-4-4-12 hex groups and a bus id with
  // an eight-digit domain.
  EXPECT_TRUE(is_checkable_gpu_id("GPU-0123abcd-0123-4567-89ab-0123456789ab"));
  EXPECT_TRUE(is_checkable_gpu_id("00000000:3B:00.0"));
  // Matching is exact. Upper-case UUID digits, a trailing space or newline, an option such as
  // "-q", a four-digit domain and anything appended after a valid id are all refused.
  for (const char* bad : {"", "0", "GPU-", "GPU-0123ABCD-0123-4567-89ab-0123456789ab",
                          "GPU-0123abcd-0123-4567-89ab-0123456789ab ", "-q", "0000:3b:00.0",
                          "00000000:3B:00.0;id", "GPU-0123abcd-0123-4567-89ab-0123456789ab\n"})
    EXPECT_FALSE(is_checkable_gpu_id(bad)) << bad;
  // The first four domain digits are dropped and the hex is lower-cased, giving the name form of
  // sysfs PCI devices.
  EXPECT_EQ(sysfs_pci_address("00000000:3B:00.0"), "0000:3b:00.0");
}

// ---- commands: modeset, minor number, processes ----

class Checks : public ::testing::Test {
 protected:
  // Every check here reads the fake host tree; the ASSERT ends the test before any check runs if
  // the tree could not be built.
  void SetUp() override { ASSERT_TRUE(host_.ok()); }
  HostFixture host_;
  // Declared after host_, so it is built after host_ and can use host_.path(); members are
  // initialised in declaration order.
  NvidiaSmiStandin smi_{host_.path() + "/bin"};
};

// "N", with or without a newline, passes. An empty value fails like "Y". A null value removes the
// parameter file, which gives the read error instead.
TEST_F(Checks, ModesetTable) {
  struct Case {
    const char* value;  // nullptr: no nvidia_drm module
    bool pass;
    const char* says;
  } cases[] = {
      {"N\n", true, ""},
      {"N", true, ""},
      {"Y\n", false, "nvidia_drm.modeset is enabled."},
      {"", false, "nvidia_drm.modeset is enabled."},
      {nullptr, false, "unable to read /sys/module/nvidia_drm/parameters/modeset"},
  };
  for (const auto& c : cases) {
    host_.set_modeset(c.value);
    rig::LogCapture log;
    EXPECT_EQ(drm_modeset_check(host_.paths()), c.pass) << (c.value ? c.value : "none");
    // For passing cases says is "", which find matches at position 0, so only failing cases
    // constrain the log.
    EXPECT_NE(log.text().find(c.says), std::string::npos) << log.text();
  }
}

TEST_F(Checks, MinorNumberTable) {
  const std::string uuid = "GPU-0123abcd-0123-4567-89ab-0123456789ab";
  // The exact argument string the scripted nvidia-smi matches for the full query of this UUID.
  const std::string q = "-i " + uuid + " -q";
  // The GPU gets minor number 3, so both identifier forms must resolve to 3.
  smi_.set_gpus({NvidiaSmiStandin::gpu(uuid, "00000000:3B:00.0", 3)});
  EXPECT_EQ(get_minor_number_from_id(uuid), 3);  // the bus id line, with more colons, is skipped
  EXPECT_EQ(get_minor_number_from_id("00000000:3B:00.0"), 3);
  struct Case {
    const char* name;
    std::string text;
    int rc;
    // nullopt means the lookup must fail and log the mapping warning.
    std::optional<int> want;
  } cases[] = {
      {"blanks around the colon",
       "    Bus Id                            : 00000000:3B:00.0\n    Minor Number                      : 3\n", 0, 3},
      {"first line wins", "Minor Number : 4\nMinor Number : 5\n", 0, 4},
      {"N/A", "    Minor Number                      : N/A\n", 0, std::nullopt},
      {"no such line", "Product Name : X\n", 0, std::nullopt},
      {"nvidia-smi fails", "No devices were found\n", 6, std::nullopt},
      {"killed", "Minor Number : 3\n", 137, std::nullopt},
  };
  for (const auto& c : cases) {
    // Replaces the reply to q before each case. The exit codes 6 and 137 fail even though the
    // second of those replies holds a valid Minor Number line.
    smi_.answer(q, c.text, c.rc);
    rig::LogCapture log;
    EXPECT_EQ(get_minor_number_from_id(uuid), c.want) << c.name;
    if (!c.want) {
      EXPECT_NE(log.text().find("unable to map GPU minor number from index."), std::string::npos) << c.name;
    }
  }
  // An identifier that is no GPU id never reaches nvidia-smi.
  size_t before = smi_.calls().size();
  EXPECT_FALSE(get_minor_number_from_id("-q").has_value());
  EXPECT_FALSE(get_minor_number_from_id("GPU-x; reboot").has_value());
  EXPECT_FALSE(get_minor_number_from_id("0").has_value());
  EXPECT_EQ(smi_.calls().size(), before);
}

TEST_F(Checks, EmptyIdListPassesAndRunsNothing) {
  // An empty list has nothing to check, so the check passes without running nvidia-smi.
  EXPECT_TRUE(process_check({}, false));
  EXPECT_TRUE(smi_.calls().empty());
}

TEST_F(Checks, ProcessCheckStopsAtAMinorItCannotRead) {
  const std::string uuid = "GPU-0123abcd-0123-4567-89ab-0123456789ab";
  smi_.set_gpus({NvidiaSmiStandin::gpu(uuid, "00000000:3B:00.0", "N/A")});
  // A minor of N/A makes the whole check fail instead of skipping that GPU; an identifier that is
  // no GPU id fails too.
  EXPECT_FALSE(process_check({uuid}, false));
  EXPECT_FALSE(process_check({"not-a-gpu"}, false));
}

// ---- IOMMU groups ----

TEST_F(Checks, IommuGroupTable) {
  // gpu_b is only ever listed as a second requested id; the GPU itself is always added at gpu_a's
  // sysfs address.
  const std::string gpu_a = "00000000:3B:00.0", gpu_b = "00000000:5E:00.0";
  struct Member {
    const char* addr;
    const char* vendor;
    const char* cls;
    const char* driver;  // "" unbound
  };
  struct Case {
    const char* name;
    bool group;
    std::vector<Member> members;  // besides the GPU itself
    std::vector<std::string> ids;
    bool pass;
    const char* says;
  } cases[] = {
      {"no group (IOMMU off)", false, {}, {gpu_a}, false, "has no IOMMU group"},
      {"alone", true, {}, {gpu_a}, true, ""},
      {"audio function of the same slot on its own driver", true,
       {{"0000:3b:00.1", "0x10de", "0x040300", "snd_hda_intel"}}, {gpu_a}, true, ""},
      {"a NIC", true, {{"0000:3c:00.0", "0x8086", "0x020000", "ixgbe"}}, {gpu_a}, false,
       "holds device 0000:3c:00.0 bound to driver ixgbe"},
      {"a NIC on vfio-pci", true, {{"0000:3c:00.0", "0x8086", "0x020000", "vfio-pci"}}, {gpu_a}, true, ""},
      {"an unbound device", true, {{"0000:3c:00.0", "0x8086", "0x020000", ""}}, {gpu_a}, true, ""},
      {"a bridge", true, {{"0000:3a:00.0", "0x8086", "0x060400", "pcieport"}}, {gpu_a}, true, ""},
      {"second GPU not requested", true, {{"0000:5e:00.0", "0x10de", "0x030000", "nvidia"}}, {gpu_a}, false,
       "also holds GPU 0000:5e:00.0"},
      {"second GPU requested", true, {{"0000:5e:00.0", "0x10de", "0x030000", "nvidia"}}, {gpu_a, gpu_b}, true, ""},
      {"3D controller not requested", true, {{"0000:5e:00.0", "0x10de", "0x030200", "vfio-pci"}}, {gpu_a}, false,
       "also holds GPU"},
  };
  // Members that pass are those on vfio-pci, unbound devices, and the "audio function" and
  // "bridge" cases. A bound device of another kind fails, naming its address and driver. Another
  // GPU fails unless its id is also requested, even when it is bound to vfio-pci.
  for (const auto& c : cases) {
    // Clears the devices of the previous case so groups do not carry over.
    host_.reset_pci();
    // An empty group string leaves the GPU without a group, which is the IOMMU-off case.
    host_.add_pci("0000:3b:00.0", "0x10de", "0x030000", "nvidia", c.group ? "7" : "");
    for (const auto& m : c.members) host_.add_pci(m.addr, m.vendor, m.cls, m.driver, "7");
    rig::LogCapture log;
    EXPECT_EQ(iommu_group_check(c.ids, host_.paths()), c.pass) << c.name << ": " << log.text();
    EXPECT_NE(log.text().find(c.says), std::string::npos) << c.name << ": " << log.text();
    // Every failure with a group present must name group 7 in its warning.
    if (!c.pass && c.group) {
      EXPECT_NE(log.text().find("group 7"), std::string::npos) << c.name;
    }
  }
}

// A UUID is turned into a bus id through nvidia-smi's pci.bus_id query, and that bus id is looked
// up in the sysfs tree.
TEST_F(Checks, IommuGroupOfAUuidComesFromNvidiaSmisBusId) {
  const std::string uuid = "GPU-0123abcd-0123-4567-89ab-0123456789ab";
  const std::string q = "-i " + uuid + " --query-gpu=pci.bus_id --format=csv,noheader";
  smi_.set_gpus({NvidiaSmiStandin::gpu(uuid, "00000000:3B:00.0", 0)});
  host_.add_pci("0000:3b:00.0", "0x10de", "0x030000", "nvidia", "7");
  EXPECT_TRUE(iommu_group_check({uuid}, host_.paths()));
  // A device bound to another driver joins group 7, so the same UUID now fails.
  host_.add_pci("0000:3c:00.0", "0x8086", "0x020000", "ixgbe", "7");
  EXPECT_FALSE(iommu_group_check({uuid}, host_.paths()));
  host_.reset_pci();
  host_.add_pci("0000:3b:00.0", "0x10de", "0x030000", "nvidia", "7");
  // Output that is no bus id fails, and so does a valid bus id from a run that exits with 3.
  smi_.answer(q, "not a bus id\n", 0);
  EXPECT_FALSE(iommu_group_check({uuid}, host_.paths()));
  smi_.answer(q, "00000000:3B:00.0\n", 3);
  EXPECT_FALSE(iommu_group_check({uuid}, host_.paths()));
  EXPECT_FALSE(iommu_group_check({"GPU-zz"}, host_.paths()));
}

}  // namespace
