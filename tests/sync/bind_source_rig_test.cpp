// Bind sources against the real engine, which resolves a source again,
// following links, at every start. Instance 1 binds a directory under the
// mount root and makes a directory inside it; instance 2 asks to bind that
// inner directory; instance 1 swaps it for a link to a directory that
// stands for the host outside (a decoy, never the real root). Instance 2's
// request is not accepted, and an instance 2 that an older daemon created
// with that bind never starts, before the swap or after it; the decoy is
// never bound. Instance 1 itself restarts as before.
//
// A VM instance's entry under the mount root, where its disk is mounted for
// copies, and a directory that has become a mount point since its creation
// (a tmpfs the test mounts stands for a VM disk): the instance never sees
// what is mounted there.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "create/create_args.h"
#include "create/create_steps.h"
#include "instances/lifecycle.h"
#include "sync/start.h"
#include "tests/create/create_support.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

using rig::trimmed;

std::string inspect_field(const std::string& name, const std::string& format) {
  std::string out;
  rig::run({"docker", "inspect", "-f", format, name}, &out);
  return trimmed(out);
}

class BindSourceRig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    ASSERT_TRUE(wd_.ok());
    image_ = rig::get("OSTRID_TEST_IMAGE");
    state_ = std::make_unique<creat_test::ScopedEnv>("OSTRID_STATE_ROOT", wd_.path());
    mnt_ = wd_.path() + "/data/mnt";
    decoy_ = wd_.path() + "/outside";
    ASSERT_EQ(rig::sh("mkdir -p " + mnt_ + "/X " + mnt_ + "/Y " + decoy_ + " && echo host > " + decoy_ + "/marker"),
              0);
    set_start_quota_setter([](const std::string&, const std::string&, const std::string&) {});
  }
  void TearDown() override {
    set_start_quota_setter({});
    state_.reset();
  }

  // The create arguments of an instance asking for `volume`, as the daemon
  // builds them under this state root.
  CreateArgs args(const std::string& name, const std::string& volume, VolumePolicy volumes = {}) {
    Container c;
    c.name_ = name;
    CreateArgsInput in;
    in.device_args = std::vector<std::string>{};
    in.port_args = [](env_t&, const portreqlist_t&, const portreqlist_t&) { return std::vector<std::string>{}; };
    in.volumes = std::move(volumes);
    in.volumes.mnt_root = mnt_;
    return docker_create_args(c, {{"-v " + volume, "1"}}, CreateShare{1, 256, 128, 256, rig::engine_cpus()}, in);
  }

  // Creates the instance from the arguments.
  void create(CreateArgs a) {
    ASSERT_FALSE(a.error) << *a.error;
    DockerCall call{a.argv, a.child_env, a.env_file};
    call.argv.insert(call.argv.end(), {"--network", "none", image_, "sleep", "1000"});
    auto r = run_docker_call(call, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The start step with the daemon's own pre-start check.
  ContainerResult start(const std::string& name) {
    Container c;
    c.name_ = name;
    c.status_ = inspect_field(name, "{{.State.Status}}");
    auto oc = creat_test::make_context(caught_, std::make_shared<creat_test::GpuDouble>(), wd_.path());
    pre_start_hook_f hook = [&oc](ContainerResult prev, const Container& k, stream_factory_f streams) {
      return oc.pre_start_check(prev, k, streams);
    };
    failure_reporter_f report = [this](const std::string& n, const std::string& msg, ContainerResult r,
                                       CFailureType type) {
      failures_.push_back(n + "|" + msg);
      return next_failure(r, type, 3, 50, 1, now_seconds());
    };
    stream_factory_f streams = [this](std::string n) -> stream_f {
      return [this, n](const std::string& piece, double) {
        said_ += n + "|" + piece;
        return true;
      };
    };
    auto diag = [this](const std::string& f) { return wd_.path() + "/" + f; };
    return Start(ContainerResult::done(), c, name, "", Forwarder{"h", 1, "/x", ""}, streams, diag, report, hook);
  }

  // Mounts a tmpfs holding a marker file at `dir` until the holder goes.
  struct Tmpfs {
    std::string dir;
    bool ok = false;
    explicit Tmpfs(const std::string& d) : dir(d) {
      ok = rig::sh("mount -t tmpfs -o size=1m ostrid-test " + dir + " && echo disk > " + dir + "/marker") == 0;
    }
    ~Tmpfs() {
      if (ok) rig::sh("umount " + dir);
    }
  };

  bool mounted(const std::string& name, const std::string& source) {
    std::string out;
    rig::run({"docker", "inspect", "--type", "container", name}, &out);
    const auto doc = nlohmann::json::parse(out);
    for (const auto& m : doc.at(0).at("Mounts"))
      if (m.at("Source") == source) return true;
    return false;
  }

  rig::InTempDir wd_{"bindrig"};
  rig::DockerGuard guard_;
  std::unique_ptr<creat_test::ScopedEnv> state_;
  std::shared_ptr<creat_test::Caught> caught_ = std::make_shared<creat_test::Caught>();
  std::string image_, mnt_, decoy_, said_;
  std::vector<std::string> failures_;
};

TEST_F(BindSourceRig, LinkSwappedBelowAnotherInstancesBindIsNeverBound) {
  const std::string one = guard_.instance_name(), two = guard_.instance_name();
  create(args(one, mnt_ + "/X:/w"));
  ASSERT_TRUE(mounted(one, mnt_ + "/X"));
  ASSERT_EQ(start(one).state, ContainerResult::DONE) << said_;
  ASSERT_EQ(rig::run({"docker", "exec", one, "mkdir", "/w/e"}), 0);

  // The daemon no longer accepts the inner directory as a source.
  CreateArgs asked = args(two, mnt_ + "/X/e:/y");
  ASSERT_FALSE(asked.error) << *asked.error;
  EXPECT_EQ(std::find(asked.argv.begin(), asked.argv.end(), "--mount"), asked.argv.end())
      << "the inner directory was accepted as a bind source";

  // Instance 2 as an older daemon made it: it does not start.
  ASSERT_EQ(rig::run({"docker", "create", "--name", two, "--network", "none", "--mount",
                      "type=bind,src=" + mnt_ + "/X/e,dst=/y", image_, "sleep", "1000"}),
            0);
  ContainerResult r = start(two);
  EXPECT_EQ(r.state, ContainerResult::FAILED);
  EXPECT_EQ(r.failure.type, CStartFailure);
  EXPECT_NE(said_.find(two + "|Error: bind source " + mnt_ + "/X/e refused: it lies inside " + mnt_ + "/X"),
            std::string::npos)
      << said_;
  EXPECT_NE(inspect_field(two, "{{.State.Status}}"), "running");

  // Instance 1 swaps the directory for a link to "outside"; instance 2 is
  // started again.
  rig::run({"docker", "stop", "-t", "1", two});
  ASSERT_EQ(rig::run({"docker", "exec", one, "sh", "-c", "rmdir /w/e && ln -s " + decoy_ + " /w/e"}), 0);
  said_.clear();
  r = start(two);
  EXPECT_EQ(r.state, ContainerResult::FAILED);
  EXPECT_NE(said_.find(two + "|Error: bind source " + mnt_ + "/X/e refused: it is not its own resolved path (" +
                       decoy_ + ")"),
            std::string::npos)
      << said_;
  EXPECT_NE(inspect_field(two, "{{.State.Status}}"), "running");
  EXPECT_EQ(inspect_field(two, "{{.State.StartedAt}}"), "0001-01-01T00:00:00Z") << "instance 2 ran";
  std::string seen;
  EXPECT_NE(rig::run({"docker", "exec", two, "cat", "/y/marker"}, &seen), 0) << "the decoy was bound: " << seen;

  // A bind that passes starts as before, fresh or used.
  rig::run({"docker", "stop", "-t", "1", one});
  EXPECT_EQ(start(one).state, ContainerResult::DONE) << said_;
  const std::string three = guard_.instance_name();
  create(args(three, mnt_ + "/Y:/z"));
  EXPECT_TRUE(mounted(three, mnt_ + "/Y"));
  EXPECT_EQ(start(three).state, ContainerResult::DONE) << said_;
}

TEST_F(BindSourceRig, AnInstancesEntryAndAMountMadeSinceCreationAreNeverSeen) {
  const std::string one = guard_.instance_name(), two = guard_.instance_name(), three = guard_.instance_name();
  const std::string entry = mnt_ + "/" + guard_.instance_name(), shared = mnt_ + "/Z";
  ASSERT_EQ(rig::sh("mkdir " + entry + " " + shared), 0);

  // Another instance's entry, empty now: not accepted at creation.
  CreateArgs asked = args(one, entry + ":/victim");
  ASSERT_FALSE(asked.error) << *asked.error;
  EXPECT_EQ(std::find(asked.argv.begin(), asked.argv.end(), "--mount"), asked.argv.end())
      << "an instance's entry was accepted as a bind source";
  // As an older daemon created it: once a disk is mounted there, it does
  // not start.
  ASSERT_EQ(rig::run({"docker", "create", "--name", one, "--network", "none", "--mount",
                      "type=bind,src=" + entry + ",dst=/victim", image_, "sleep", "1000"}),
            0);
  {
    Tmpfs disk(entry);
    ASSERT_TRUE(disk.ok);
    EXPECT_EQ(start(one).state, ContainerResult::FAILED);
    EXPECT_NE(said_.find(one + "|Error: bind source " + entry + " refused: it is the entry of instance "),
              std::string::npos)
        << said_;
    EXPECT_EQ(inspect_field(one, "{{.State.StartedAt}}"), "0001-01-01T00:00:00Z") << "the instance ran";
  }

  // A directory that was empty at creation, with a disk mounted at it
  // before the next start.
  create(args(two, shared + ":/s"));
  ASSERT_TRUE(mounted(two, shared));
  ASSERT_EQ(start(two).state, ContainerResult::DONE) << said_;
  rig::run({"docker", "stop", "-t", "1", two});
  const std::string first_run = inspect_field(two, "{{.State.StartedAt}}");
  {
    Tmpfs disk(shared);
    ASSERT_TRUE(disk.ok);
    said_.clear();
    EXPECT_EQ(start(two).state, ContainerResult::FAILED);
    EXPECT_NE(said_.find(two + "|Error: bind source " + shared + " refused: it is a mount point (tmpfs)"),
              std::string::npos)
        << said_;
    EXPECT_EQ(inspect_field(two, "{{.State.StartedAt}}"), first_run) << "the instance ran with the disk mounted";
    EXPECT_NE(inspect_field(two, "{{.State.Status}}"), "running");
  }
  // Unmounted again, it starts as before; while another instance binds the
  // directory, a new one does not get it.
  said_.clear();
  EXPECT_EQ(start(two).state, ContainerResult::DONE) << said_;
  VolumePolicy claims;
  claims.others_bind = bound_by_instances_once();
  CreateArgs again = args(three, shared + ":/s", claims);
  ASSERT_FALSE(again.error) << *again.error;
  EXPECT_EQ(std::find(again.argv.begin(), again.argv.end(), "--mount"), again.argv.end())
      << "a directory another instance binds was accepted";
}

}  // namespace
}  // namespace tarn
