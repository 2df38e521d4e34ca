// What a listed container is to the creation that made it: whose creation
// label names a creation that still runs (within a creation's time-out), has
// gone or is none of ours, and whether /.launch is in it, read from its
// writable layer without following a link, or from docker's list of its
// changes where no layer is known; where neither tells, or whose label it is
// does not, nothing is decided. No docker error text decides anything.
#include "create/half_made.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/proc_stat.h"
#include "instances/lifecycle.h"
#include "tests/support/creators.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/test_clock.h"
#include "tests/sync/async_support.h"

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

// Docker's creation time of a container `seconds` ago, by the clock the
// judgement reads.
std::string created_ago(double seconds) {
  const auto at = static_cast<std::time_t>(now_seconds() - seconds);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.123456789Z", std::gmtime(&at));
  return text;
}

TEST(Making, OnlyANeverStartedLabelledContainerWithoutLaunchIsUnfinished) {
  rig::TempDir dir("making");
  const std::string bare = dir.path + "/bare", launched = dir.path + "/launched", none = dir.path + "/none";
  ASSERT_EQ(::mkdir(bare.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(launched.c_str(), 0755), 0);
  rig::write_file(launched + "/.launch", "echo launched\n");
  const std::string runs = creator_value(::getpid()), gone = ended_creator_value();
  enum Label { daemons, unchecked };  // unchecked: the image's labels were unknown
  struct Case {
    const char* what;
    std::string label;  // "" for none
    std::string state;
    std::string layer;  // `none`: no layer, docker's list of changes fails
    Making want;
    Label how = daemons;
    std::string created = "";
  } cases[] = {
      {"its creation runs", runs, "created", bare, Making::runs},
      {"its creation runs, created before a creation's time-out", runs, "created", bare, Making::runs, daemons,
       created_ago(4900)},
      // Left stopped by a daemon that died, say: nothing will finish it.
      {"its creation runs, created longer ago than a creation's time-out", runs, "created", bare, Making::left,
       daemons, created_ago(5100)},
      {"its creation has gone", gone, "created", bare, Making::left},
      {"its creation ran in another boot", creator_value(::getpid(), other_boot_id()), "created", bare, Making::left},
      {"finished, its creation gone", gone, "created", launched, Making::finished},
      {"finished, its creation running", runs, "created", launched, Making::finished},
      {"finished, its image's labels unknown", gone, "created", launched, Making::finished, unchecked},
      // Nothing tells: neither started nor made again.
      {"its image's labels unknown", gone, "created", bare, Making::untold, unchecked},
      {"no layer and docker does not answer", gone, "created", none, Making::untold},
      {"no layer and docker does not answer, its creation runs", runs, "created", none, Making::untold},
      {"no creation label", "", "created", bare, Making::none},
      {"a label of another shape", "renter", "created", bare, Making::none},
      {"a label of another shape, its image's labels unknown", "renter", "created", bare, Making::none, unchecked},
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
    c.Created_ = k.created;
    if (!k.label.empty()) (k.how == daemons ? c.labels_[kCreationLabel] : c.unchecked_creation_label_) = k.label;
    DiffAnswer docker{1, "", {}};
    EXPECT_EQ(making_of(c, docker.runner()), k.want);
    EXPECT_EQ(docker.calls.empty(), k.layer != none) << "docker asked although the layer told";
  }
}

// The image's labels decide whose a creation label is: unknown, it is kept
// apart, neither taken for the daemon's nor lost.
TEST(Making, ACreationLabelOfAnImageWhoseLabelsAreUnknownIsKeptApart) {
  const std::string value = creator_value(::getpid());
  const std::map<std::string, std::string> image_own = {{kCreationLabel, value}}, image_other = {{"a", "b"}};
  struct Case {
    const char* what;
    const std::map<std::string, std::string>* image;
    bool checked;
    std::string unchecked;
  } cases[] = {
      {"the image's labels unknown", nullptr, false, value},
      {"the image's own label", &image_own, false, ""},
      {"the creation's label", &image_other, true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Container c;
    c.labels_ = {{kCreationLabel, value}, {"renter", "x"}};
    c.unchecked_creation_label_ = "stale";
    apply_daemon_labels(c, k.image);
    EXPECT_EQ(c.labels_.count(kCreationLabel), k.checked ? 1u : 0u);
    EXPECT_EQ(c.labels_.at("renter"), "x");
    EXPECT_EQ(c.unchecked_creation_label_, k.unchecked);
  }
}

// A creation past its time-out is ended before its container is made again;
// only the process the label names, by its start time too.
TEST(Making, TheCreationALabelNamesIsEndedOnlyWhileItIsThatProcess) {
  rig::IgnoreSigchld disposition;
  auto stopped = [] {
    const pid_t p = ::fork();
    if (p == 0) {
      ::setsid();
      ::raise(SIGSTOP);
      ::pause();
      ::_exit(0);
    }
    return p;
  };
  const pid_t named = stopped(), bystander = stopped();
  const auto st = read_proc_stat(bystander);
  ASSERT_TRUE(st.has_value());
  Container c;
  c.labels_[kCreationLabel] = creator_value(named);
  Container other_start = c, other_boot = c;
  other_start.labels_[kCreationLabel] =
      std::to_string(bystander) + ":" + std::to_string(st->start_ticks + 1) + ":" + boot_id();
  other_boot.labels_[kCreationLabel] = creator_value(bystander, other_boot_id());
  end_creation_of(other_start);
  end_creation_of(other_boot);
  end_creation_of(c);
  EXPECT_TRUE(asynctest::await_gone(named)) << "the stopped creation still runs";
  EXPECT_TRUE(process_is(bystander, st->start_ticks)) << "a process the label does not name was ended";
  ::kill(bystander, SIGKILL);
}

// The same judgement of containers on the real engine, through docker as a
// creation makes it (its inspection and creation time, its image's labels,
// its list of changes where no layer is known), with the client first on
// the PATH and with Debian's 20.10 client: their words differ, their answers
// must not. A creation still running for a container docker made longer ago
// than a creation's time-out is ended; a container docker does not know
// tells nothing.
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
  // The creation that still runs: a stopped session leader of its own.
  auto creation = [] {
    const pid_t p = ::fork();
    if (p == 0) {
      ::setsid();
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    return p;
  };
  struct Row {
    const char* what;
    std::string label;  // "" for none
    std::string image;
    bool launch, start, half_made;
    double later = 0;  // seconds the clock has moved on since docker made it
  };
  const std::vector<Row> rows = {
      {"its creation has gone", gone, local, false, false, true},
      {"its creation ran in another boot", creator_value(::getpid(), other_boot_id()), local, false, false, true},
      {"its creation runs", runs, local, false, false, false},
      {"its creation runs, made within a creation's time-out", "", local, false, false, false, 4900},
      {"its creation runs, made longer ago than a creation's time-out", "", local, false, false, true, 5100},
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
      const pid_t own = row.later > 0 ? creation() : -1;
      const std::string label = own > 0 ? creator_value(own) : row.label;
      std::vector<std::string> create = {"docker", "create", "--name", name, "--network", "none"};
      if (!label.empty()) create.insert(create.end(), {"--label", std::string(kCreationLabel) + "=" + label});
      create.insert(create.end(), {row.image, "sleep", "1000"});
      ASSERT_EQ(rig::run(create), 0);
      if (row.launch) {
        ASSERT_EQ(rig::run({"docker", "cp", launch, name + ":/.launch"}), 0);
      }
      if (row.start) {
        ASSERT_EQ(rig::run({"docker", "start", name}), 0);
      }
      {
        std::optional<rig::TestClock> clock;
        if (row.later > 0) clock.emplace(now_seconds() + row.later);
        EXPECT_EQ(left_half_made(name, run), row.half_made);
      }
      if (own > 0) {
        int status = 0;
        if (row.half_made) {
          ASSERT_EQ(::waitpid(own, &status, 0), own);
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the creation past its time-out ran on";
        } else {
          EXPECT_EQ(::waitpid(own, &status, WNOHANG), 0) << "a creation within its time-out was ended";
          ::kill(own, SIGKILL);
          ::waitpid(own, &status, 0);
        }
      }
      // Where no layer is known, docker's list of the container's changes.
      Container c;
      c.name_ = name;
      EXPECT_EQ(launch_in(c, run), row.launch ? Launch::present : Launch::missing);
    }
    const std::string unknown = "C.1" + std::to_string(rig::unique_instance_number());
    EXPECT_FALSE(left_half_made(unknown, run)) << "no such container";
    // Nothing tells: neither started nor made again.
    Container missing;
    missing.name_ = unknown;
    missing.status_ = "created";
    missing.labels_[kCreationLabel] = gone;
    EXPECT_EQ(launch_in(missing, run), Launch::unknown);
    EXPECT_EQ(making_of(missing, run), Making::untold);
    for (const auto& argv : calls) EXPECT_NE(argv[1], "cp") << "a copy out of the container decides";
  }
}

}  // namespace
}  // namespace tarn
