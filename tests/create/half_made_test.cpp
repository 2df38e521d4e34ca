// What a listed container is to the creation that made it: whose creation
// label names a creation that still runs, has gone or is none of ours, and
// whether /.launch is in it, read from its writable layer without following
// a link, or from docker's list of its changes where no layer is known. No
// docker error text decides anything.
#include "create/half_made.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/proc_stat.h"
#include "tests/support/creators.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

using rig::creator_value;
using rig::ended_creator_value;
using rig::other_boot_id;

TEST(CreatorLabel, RunsGoneOrNoneOfOurs) {
  ASSERT_FALSE(boot_id().empty());
  const std::string self = creator_value(::getpid());
  struct Case {
    const char* what;
    std::string value;
    Creator want;
  } cases[] = {
      {"this process", self, Creator::runs},
      {"an ended process", ended_creator_value(), Creator::gone},
      {"another boot", creator_value(::getpid(), other_boot_id()), Creator::gone},
      {"this number with another start time",
       std::to_string(::getpid()) + ":" + std::to_string(read_proc_stat(::getpid())->start_ticks + 1) + ":" + boot_id(),
       Creator::gone},
      {"two fields", std::to_string(::getpid()) + ":1", Creator::unknown},
      {"not a number", "x:1:" + boot_id(), Creator::unknown},
      {"process 1", "1:1:" + boot_id(), Creator::unknown},
      {"empty", "", Creator::unknown},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(creator_of(k.value), k.want);
  }
}

// A runner that answers "docker container diff" as given and records calls.
struct DiffAnswer {
  int status = 0;
  std::string out;
  std::vector<std::vector<std::string>> calls;
  ArgvRunner runner() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return ExecOut{status, out, status ? "whatever the client says" : ""};
    };
  }
};

TEST(LaunchFile, FromTheLayerWithoutFollowingALinkElseFromDockersChanges) {
  rig::TempDir dir("half-made");
  const std::string layer = dir.path + "/layer";
  ASSERT_EQ(::mkdir(layer.c_str(), 0755), 0);
  const std::vector<std::string> diff = {"docker", "container", "diff", "C.8801"};
  enum Layer { none, absent, file, link, directory };
  struct Case {
    const char* what;
    Layer layer;
    int status;
    std::string changes;
    Launch want;
    bool asks_docker;
  } cases[] = {
      {"in the layer", file, 0, "", Launch::present, false},
      {"not in the layer", absent, 0, "A /.launch\n", Launch::missing, false},
      // Another file type of that name is no answer: docker's list tells.
      {"a link in the layer", link, 0, "A /.launch\n", Launch::present, true},
      {"a directory in the layer, docker fails", directory, 1, "", Launch::unknown, true},
      {"no layer, added", none, 0, "C /etc\nA /etc/hostname\nA /.launch\n", Launch::present, true},
      {"no layer, changed", none, 0, "C /.launch\n", Launch::present, true},
      {"no layer, elsewhere", none, 0, "C /etc\nA /etc/.launch\nA /.launch.x\n", Launch::missing, true},
      {"no layer, nothing changed", none, 0, "", Launch::missing, true},
      {"no layer, docker fails", none, 1, "", Launch::unknown, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string at = layer + "/.launch";
    ::unlink(at.c_str());
    ::rmdir(at.c_str());
    if (k.layer == file) rig::write_file(at, "echo launched\n");
    if (k.layer == link) {
      ASSERT_EQ(::symlink((dir.path + "/elsewhere").c_str(), at.c_str()), 0);
    }
    if (k.layer == directory) {
      ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
    }
    Container c;
    c.name_ = "C.8801";
    c.writeable_path_ = k.layer == none ? dir.path + "/no-such-layer" : layer;
    DiffAnswer docker{k.status, k.changes, {}};
    EXPECT_EQ(launch_in(c, docker.runner()), k.want);
    EXPECT_EQ(docker.calls, k.asks_docker ? std::vector<std::vector<std::string>>{diff}
                                          : std::vector<std::vector<std::string>>{});
  }
}

TEST(Making, OnlyANeverStartedLabelledContainerWithoutLaunchIsUnfinished) {
  rig::TempDir dir("making");
  const std::string bare = dir.path + "/bare", launched = dir.path + "/launched";
  ASSERT_EQ(::mkdir(bare.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(launched.c_str(), 0755), 0);
  rig::write_file(launched + "/.launch", "echo launched\n");
  const std::string runs = creator_value(::getpid()), gone = ended_creator_value();
  struct Case {
    const char* what;
    std::string label;  // "" for none
    std::string state;
    std::string layer;
    Making want;
  } cases[] = {
      {"its creation runs", runs, "created", bare, Making::runs},
      {"its creation has gone", gone, "created", bare, Making::left},
      {"its creation ran in another boot", creator_value(::getpid(), other_boot_id()), "created", bare, Making::left},
      {"finished, its creation gone", gone, "created", launched, Making::none},
      {"finished, its creation running", runs, "created", launched, Making::none},
      {"no creation label", "", "created", bare, Making::none},
      {"a label of another shape", "renter", "created", bare, Making::none},
      // Started once: the renter's programs may have run in it.
      {"running", gone, "running", bare, Making::none},
      {"exited", gone, "exited", bare, Making::none},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Container c;
    c.name_ = "C.8802";
    c.status_ = k.state;
    c.writeable_path_ = k.layer;
    if (!k.label.empty()) c.labels_[kCreationLabel] = k.label;
    DiffAnswer docker;
    EXPECT_EQ(making_of(c, docker.runner()), k.want);
    EXPECT_TRUE(docker.calls.empty()) << "docker asked although the layer told";
  }
}

// The same judgement of containers on the real engine, through docker as a
// creation makes it (its inspection, its image's labels, its list of
// changes where no layer is known), with the client first on the PATH and
// with Debian's 20.10 client: their words differ, their answers must not.
TEST(HalfMadeRig, EitherClientTellsAHalfMadeContainer) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  rig::TempDir dir("half-made-rig");
  const std::string local = rig::get("OSTRID_TEST_IMAGE");
  const std::string gone = ended_creator_value(), runs = creator_value(::getpid());
  const std::string labelled = "ostrid-test/labelled-" + std::to_string(rig::unique_instance_number()) + ":1";
  guard.image(labelled);
  ASSERT_EQ(rig::sh("printf 'FROM " + local + "\\nLABEL " + kCreationLabel + "=" + gone +
                    "\\n' | docker build -q -t " + labelled + " - >/dev/null 2>&1"),
            0);
  const std::string launch = dir.path + "/launch";
  rig::write_file(launch, "echo launched\n");
  struct Row {
    const char* what;
    std::string label;  // "" for none
    std::string image;
    bool launch, start, half_made;
  };
  const std::vector<Row> rows = {
      {"its creation has gone", gone, local, false, false, true},
      {"its creation ran in another boot", creator_value(::getpid(), other_boot_id()), local, false, false, true},
      {"its creation runs", runs, local, false, false, false},
      {"it has its /.launch", gone, local, true, false, false},
      {"no creation label", "", local, false, false, false},
      {"the label is its image's", "", labelled, false, false, false},
      {"it was started", gone, local, false, true, false},
  };
  for (const std::string client : {"docker", "/usr/bin/docker"}) {
    SCOPED_TRACE(client);
    std::vector<std::vector<std::string>> calls;
    const ArgvRunner run = [&](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      std::vector<std::string> with = argv;
      if (with[0] == "docker") with[0] = client;
      return run_docker_query(with);
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      const std::string name = guard.instance_name();
      std::vector<std::string> create = {"docker", "create", "--name", name, "--network", "none"};
      if (!row.label.empty()) create.insert(create.end(), {"--label", std::string(kCreationLabel) + "=" + row.label});
      create.insert(create.end(), {row.image, "sleep", "1000"});
      ASSERT_EQ(rig::run(create), 0);
      if (row.launch) {
        ASSERT_EQ(rig::run({"docker", "cp", launch, name + ":/.launch"}), 0);
      }
      if (row.start) {
        ASSERT_EQ(rig::run({"docker", "start", name}), 0);
      }
      EXPECT_EQ(left_half_made(name, run), row.half_made);
      // Where no layer is known, docker's list of the container's changes.
      Container c;
      c.name_ = name;
      EXPECT_EQ(launch_in(c, run), row.launch ? Launch::present : Launch::missing);
    }
    EXPECT_FALSE(left_half_made("C.1" + std::to_string(rig::unique_instance_number()), run)) << "no such container";
    for (const auto& argv : calls) EXPECT_NE(argv[1], "cp") << "a copy out of the container decides";
  }
}

}  // namespace
}  // namespace tarn
