// The work of an instance that leaves both the target list and docker's
// listing ends with the pass that sees it gone: for every kind of step
// (create, start, stop, destroy, key install), each held in a docker stand-in
// that never ends in its own way (a program that made a session of its own,
// one that stopped itself, a daemon's double fork, one that ignores SIGTERM),
// the manager's child and every process it started go, its entry and pipe
// with them, and what its steps left on the host (lock and scratch files,
// a killed creation's attempt directory); an instance still listed keeps its
// work and its files. A creation that an earlier run of the daemon left
// running ends the same way, or once this run creates its instance itself.
//
// The daemon object runs its real diff pass and steps; docker's listing is
// the in-memory stand-in, and the steps' docker is a script on the PATH.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "create/creation_images.h"
#include "create/half_made.h"
#include "daemon/Ostrid.h"
#include "foundation/proc_stat.h"
#include "foundation/run_streamed.h"
#include "tests/create/rsync_records.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/fake_docker.h"
#include "tests/support/path_front.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/sync/async_support.h"

namespace tarn {
namespace {

using json = nlohmann::json;

// Holds every docker command of a step in the way $OSTRID_TEST_HOLD_DIR/NAME
// says, NAME being the instance its arguments name; everything it starts
// carries OSTRID_TEST_HOLD_FOR=NAME in its environment.
const char kHoldingDocker[] = R"(#!/bin/sh
name=
for a in "$@"; do case "$a" in C.[0-9]*) name=$a ;; esac; done
how=$(cat "$OSTRID_TEST_HOLD_DIR/$name" 2>/dev/null) || exit 1
export OSTRID_TEST_HOLD_FOR="$name"
held() { : > "$OSTRID_TEST_HOLD_DIR/$name.held"; }
case "$how" in
  session) setsid sleep 100000 & held; wait ;;
  stopped) sleep 100000 & held; kill -STOP $$; wait ;;
  orphan) (setsid sleep 100000 &); held; sleep 100000 ;;
  ignore) trap '' TERM INT HUP; sleep 100000 & held; wait ;;
  *) held; exec sleep 100000 ;;
esac
)";

// A process as the test met it: its number and its start time.
using Seen = std::pair<pid_t, unsigned long long>;

bool still_there(const Seen& s) {
  auto now = read_proc_stat(s.first);
  return now && now->start_ticks == s.second && now->state != 'Z';
}

// Living processes of session `sid` and those whose environment holds `mark`.
std::set<Seen> processes_of(pid_t sid, const std::string& mark) {
  std::set<Seen> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 1 || pid == ::getpid()) continue;
    auto s = read_proc_stat(pid);
    if (!s || s->state == 'Z') continue;
    const std::string env = rig::read_file("/proc/" + std::string(e->d_name) + "/environ");
    if (s->session == sid || env.find(std::string(1, '\0') + mark + '\0') != std::string::npos ||
        env.rfind(mark + '\0', 0) == 0)
      out.insert({pid, s->start_ticks});
  }
  if (d) ::closedir(d);
  return out;
}

// A captured container renamed, in `state`, with no writable layer (its key
// then reads "unknown").
json listed(const std::string& name, const std::string& state, int n) {
  json j = testing::data_json("containers.json").at(2);
  char id[13];
  std::snprintf(id, sizeof id, "%012x", 0xd00000 + n);
  j["Id"] = id + std::string(52, 'd');
  j["Name"] = "/" + name;
  j["State"]["Status"] = state;
  j["State"]["Running"] = state == "running";
  j["GraphDriver"]["Data"]["UpperDir"] = "";
  return j;
}

struct Row {
  const char* what;
  Command kind;
  const char* docker_has;  // nullptr: not listed
  const char* target;      // nullptr: no target
  const char* hold;        // how its docker holds
  const char* key = "";    // the target's key
};

// An instance as docker lists it (nullptr: not listed) and as the
// controller wants it (nullptr: no target).
struct Listing {
  std::string name;
  const char* docker_has;
  const char* target;
  const char* key = "";
  std::string creation = "";  // the container's creation label, "" for none
};

class DroppedWork : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_.emplace(d_.work);
    ASSERT_TRUE(cwd_->ok());
    hold_dir_ = d_.dir + "/hold";
    const std::string bin = d_.dir + "/bin";
    ASSERT_EQ(::mkdir(hold_dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    rig::write_file(bin + "/docker", kHoldingDocker);
    ASSERT_EQ(::chmod((bin + "/docker").c_str(), 0755), 0);
    hold_env_.emplace("OSTRID_TEST_HOLD_DIR", hold_dir_);
    path_.emplace(bin);

    OstridSeams seams = d_.seams();
    // The creation's own runner for its pull, without a time bound; like
    // the real creation it records itself under the state root first.
    const std::string creating = d_.state + "/" + kCreationImagesDir;
    seams.create = [creating](OstridCreate&, ContainerResult, Container c, const Resources&, std::string) {
      CreationImages in_use(creating, c.name_, {});
      StreamedRun pull = run_streamed({"docker", "pull", c.name_}, "", {}, std::chrono::milliseconds(0));
      return pull.status == 0 ? ContainerResult::done() : ContainerResult::failed({CCreateFailure, 0, 0, 0});
    };
    {
      rig::NoEngine no_engine(d_.dir);
      o_ = std::make_unique<Ostrid>(d_.conf(), false, seams);
    }
    o_->connected_ = true;
    o_->webserver_base_ = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    o_->diag_dir_ = d_.dir;
    peer_ = std::make_unique<testing::PeerLink>(*o_);
  }

  void TearDown() override {
    if (o_) {
      for (auto& [key, entry] : o_->async_mgr_.m_)
        if (entry)
          if (auto* h = std::get_if<ContainerAsyncPtr>(&entry->outcome_); h && *h) asynctest::kill_group((*h)->pid);
    }
    for (const auto& name : names_)
      for (const auto& s : processes_of(-1, "OSTRID_TEST_HOLD_FOR=" + name)) ::kill(s.first, SIGKILL);
  }

  // A fresh instance name whose docker commands hold as `hold` says.
  std::string held_name(const char* hold) {
    names_.push_back("C." + std::to_string(rig::unique_instance_number()));
    rig::write_file(hold_dir_ + "/" + names_.back(), hold);
    return names_.back();
  }

  // One pass with these lists.
  void pass(const std::vector<Listing>& listings) {
    docker_.containers.clear();
    json targets = json::array();
    for (const auto& l : listings) {
      // The same id for the same name in every pass.
      const int id = static_cast<int>(std::hash<std::string>{}(l.name) & 0xfffff);
      if (l.docker_has) {
        docker_.containers.push_back(listed(l.name, l.docker_has, id));
        if (!l.creation.empty()) docker_.containers.back()["Config"]["Labels"][kCreationLabel] = l.creation;
      }
      if (l.target)
        targets.push_back({{"Name", l.name},
                           {"Image", "ostrid-test/busybox:1"},
                           {"State", {{"Status", l.target}}},
                           {"image_runtype", "ssh"},
                           {"SSHpubkey", l.key}});
    }
    o_->cur_conts_ = OstridList(docker_.runner());
    o_->handle_message(json{{"type", "ContainerList"}, {"msg", targets}}.dump());
    peer_->take();
  }

  bool held(const std::string& name) {
    return asynctest::await_true([&] {
      return ::access((hold_dir_ + "/" + name + ".held").c_str(), F_OK) == 0 &&
             !processes_of(-1, "OSTRID_TEST_HOLD_FOR=" + name).empty();
    });
  }

  asynctest::IgnoreSigchld disposition_;
  testing::DaemonDirs d_{"dropped"};
  std::optional<rig::WorkingDir> cwd_;
  std::string hold_dir_;
  std::optional<rig::ScopedEnv> hold_env_;
  std::optional<rig::PathFront> path_;
  testing::FakeDocker docker_;
  std::vector<std::string> names_;
  std::unique_ptr<Ostrid> o_;
  std::unique_ptr<testing::PeerLink> peer_;
};

TEST_F(DroppedWork, EveryKindEndsWithItsWholeSessionAndAListedOneGoesOn) {
  // The last row stays listed.
  const std::vector<Row> rows = {
      {"create: a pull that never ends", Command::Create, nullptr, "running", "plain"},
      {"start: a check that stops itself", Command::Start, "exited", "running", "stopped"},
      {"stop: a program of a session of its own", Command::Stop, "running", "stopped", "session"},
      {"destroy: a removal that ignores SIGTERM", Command::Destroy, "running", nullptr, "ignore"},
      {"key install: an exec that leaves a daemon (a double fork)", Command::SSHPubkey, "running", "running", "orphan",
       creat_test::kEd1.c_str()},
      {"stop of an instance still listed", Command::Stop, "running", "stopped", "plain"},
  };
  const size_t kept = rows.size() - 1;

  std::vector<Listing> all;
  for (const auto& r : rows) all.push_back({held_name(r.hold), r.docker_has, r.target, r.key});
  pass(all);
  // What each instance's steps leave on the host, an attempt directory of a
  // killed creation with the registry login among it.
  const pid_t killed = ::fork();
  if (killed == 0) ::_exit(0);
  ASSERT_TRUE(asynctest::await_gone(killed));
  std::map<std::string, std::vector<std::string>> leftovers;
  ::mkdir((d_.state + "/data").c_str(), 0755);
  ::mkdir((d_.work + "/configs").c_str(), 0700);
  for (const auto& n : names_) {
    for (const char* f : {"start_lock_", "launch_script_", "forward_port_", "forward_id_w_", "forward_host_w_",
                          "forward_port_w_"})
      leftovers[n].push_back(d_.dir + "/" + f + n);
    leftovers[n].push_back(d_.state + "/data/." + n + ".unmount.lock");
    const std::string attempt = d_.work + "/configs/" + n + "-" + std::to_string(killed) + "-0badcafe";
    ASSERT_EQ(::mkdir(attempt.c_str(), 0700), 0);
    leftovers[n].push_back(attempt + "/config.json");
    leftovers[n].push_back(attempt);
    for (const auto& path : leftovers[n])
      if (::access(path.c_str(), F_OK) != 0) rig::write_file(path, "{}");
  }

  struct Work {
    pid_t child = -1;
    int fd = -1;
    std::set<Seen> procs;
  };
  std::vector<Work> work(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const std::string& n = names_[i];
    work[i].child = asynctest::child_of(o_->async_mgr_, n, rows[i].kind);
    ASSERT_GT(work[i].child, 0) << "no step started";
    work[i].fd = std::get<ContainerAsyncPtr>(o_->async_mgr_.m_.at({n, rows[i].kind})->outcome_)->fd.get();
    ASSERT_TRUE(held(n)) << "the step's docker did not start";
    work[i].procs = processes_of(work[i].child, "OSTRID_TEST_HOLD_FOR=" + n);
  }

  // Gone from the controller's list and from docker's at once; this pass
  // derives nothing else.
  ::testing::internal::CaptureStderr();
  pass(std::vector<Listing>(all.begin() + kept, all.end()));
  const std::string err = ::testing::internal::GetCapturedStderr();

  for (size_t i = 0; i < kept; ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_TRUE(asynctest::await_true([&] {
      for (const auto& s : work[i].procs)
        if (still_there(s)) return false;
      return processes_of(work[i].child, "OSTRID_TEST_HOLD_FOR=" + names_[i]).empty();
    })) << "a process of the dropped instance's work is left";
    EXPECT_TRUE(containsKey1(o_->async_mgr_.m_, names_[i]).empty());
    EXPECT_NE(err.find("closing fd: " + std::to_string(work[i].fd) + "\n"), std::string::npos) << err;
    for (const auto& path : leftovers[names_[i]])
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << "left behind: " << path;
  }
  for (const auto& path : leftovers[names_[kept]])
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "a listed instance's file was removed: " << path;
  for (const auto& s : work[kept].procs) EXPECT_TRUE(still_there(s)) << "the listed instance's work was ended";
  EXPECT_EQ(asynctest::child_of(o_->async_mgr_, names_[kept], Command::Stop), work[kept].child);
  EXPECT_EQ(err.find("closing fd: " + std::to_string(work[kept].fd) + "\n"), std::string::npos) << err;
}

// A creation that an earlier run of the daemon started and left running
// (the service keeps its children over a restart): no child of this
// process, the leader of a session of its own, recorded under the state
// root as a creation records itself, and held in its pull.
Seen earlier_creation(const std::string& creating_dir, const std::string& name) {
  int p[2];
  if (::pipe(p) != 0) return {};
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(p[0]);
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    ::signal(SIGCHLD, SIG_DFL);
    CreationImages in_use(creating_dir, name, {});
    const pid_t self = ::getpid();
    if (::write(p[1], &self, sizeof self) != static_cast<ssize_t>(sizeof self)) ::_exit(1);
    ::close(p[1]);
    run_streamed({"docker", "pull", name}, "", {}, std::chrono::milliseconds(0));
    ::_exit(0);
  }
  ::close(p[1]);
  pid_t pid = -1;
  const bool got = first > 0 && ::read(p[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid);
  ::close(p[0]);
  if (first > 0) ::waitpid(first, nullptr, 0);
  auto s = got ? read_proc_stat(pid) : std::nullopt;
  return s ? Seen{pid, s->start_ticks} : Seen{};
}

TEST_F(DroppedWork, CreationsAnEarlierRunLeftEndWithTheirInstanceOrWhenThisRunCreatesIt) {
  const std::string creating = d_.state + "/" + kCreationImagesDir;
  const std::string listed_name = held_name("plain"), dropped = held_name("plain"), recreated = held_name("plain");
  std::map<std::string, std::set<Seen>> earlier;
  for (const auto& name : {listed_name, dropped, recreated}) {
    const Seen leader = earlier_creation(creating, name);
    ASSERT_GT(leader.first, 0);
    ASSERT_TRUE(held(name)) << "the earlier creation's pull did not start";
    earlier[name] = processes_of(leader.first, "OSTRID_TEST_HOLD_FOR=" + name);
    ASSERT_TRUE(earlier[name].count(leader));
  }
  auto ended = [&](const std::string& name) {
    return asynctest::await_true([&] {
      for (const auto& s : earlier[name])
        if (still_there(s)) return false;
      return true;
    });
  };
  auto all_there = [&](const std::string& name) {
    for (const auto& s : earlier[name])
      if (!still_there(s)) return false;
    return true;
  };
  // A record naming a living process by another start time (its number
  // was taken over): that process is no creation.
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    ::pause();
    ::_exit(0);
  }
  auto by = read_proc_stat(bystander);
  ASSERT_TRUE(by.has_value());
  rig::write_file(creating + "/" + dropped + "-" + std::to_string(bystander) + "-" + std::to_string(by->start_ticks + 1),
                  "boot " + boot_id() + "\n");

  const std::vector<Listing> lists = {{listed_name, "running", "running"}, {recreated, nullptr, "running"}};
  pass(lists);
  EXPECT_TRUE(ended(dropped)) << "the creation of an instance in neither list goes on";
  EXPECT_TRUE(all_there(listed_name)) << "the creation of a listed instance was ended";
  const pid_t own = asynctest::child_of(o_->async_mgr_, recreated, Command::Create);
  ASSERT_GT(own, 0) << "this run derived no creation";
  ASSERT_TRUE(asynctest::await_true([&] { return processes_of(own, "OSTRID_TEST_NO_SUCH_MARK=1").size() > 1; })) << "this run's pull did not start";

  pass(lists);
  EXPECT_TRUE(ended(recreated)) << "two creations of one instance run at once";
  EXPECT_EQ(asynctest::child_of(o_->async_mgr_, recreated, Command::Create), own);
  EXPECT_TRUE(asynctest::alive(own)) << "this run's own creation was ended";
  EXPECT_TRUE(all_there(listed_name));
  EXPECT_TRUE(asynctest::alive(bystander)) << "a process named by a record of another start time was killed";
  ::kill(bystander, SIGKILL);

  pass({});
  EXPECT_TRUE(ended(listed_name));
  EXPECT_TRUE(asynctest::await_gone(own));
}

// This run's creation C is held in its check of what docker holds (its
// step has not answered), while the listing shows the container an earlier
// creation E has made meanwhile, carrying E's own creation label: E is
// finishing it and stays; C can only find it and wait. A container that
// carries another creation's label is no sign of E's: E goes.
TEST_F(DroppedWork, AnEarlierCreationWhoseContainerIsListedStaysWhileThisRunsIsHeld) {
  const std::string creating = d_.state + "/" + kCreationImagesDir;
  for (const bool own_label : {true, false}) {
    SCOPED_TRACE(own_label ? "E's own label" : "another creation's label");
    const std::string n = held_name("plain");
    const Seen e = earlier_creation(creating, n);
    ASSERT_GT(e.first, 0);
    ASSERT_TRUE(held(n)) << "the earlier creation did not start";
    const std::set<Seen> earlier = processes_of(e.first, "OSTRID_TEST_HOLD_FOR=" + n);
    ASSERT_TRUE(earlier.count(e));

    // The first pass's listing missed E's container: this run creates it.
    pass({{n, nullptr, "running"}});
    const pid_t own = asynctest::child_of(o_->async_mgr_, n, Command::Create);
    ASSERT_GT(own, 0) << "this run derived no creation";
    ASSERT_TRUE(asynctest::await_true([&] { return processes_of(own, "OSTRID_TEST_NO_SUCH_MARK=1").size() > 1; }))
        << "this run's creation is not held";
    const std::string label = own_label ? creation_label_value(e.first, e.second)
                                        : creation_label_value(e.first, e.second + 1);
    ASSERT_FALSE(label.empty());
    pass({{n, "created", "running", "", label}});
    const bool e_ended = asynctest::await_true([&] {
      return std::none_of(earlier.begin(), earlier.end(), still_there);
    }, own_label ? 1000 : 20000);
    EXPECT_EQ(e_ended, !own_label);
    EXPECT_EQ(asynctest::child_of(o_->async_mgr_, n, Command::Create), own);
    EXPECT_TRUE(asynctest::alive(own)) << "this run's own creation was ended";
    pass({});
    EXPECT_TRUE(asynctest::await_gone(own));
    EXPECT_TRUE(asynctest::await_true([&] { return std::none_of(earlier.begin(), earlier.end(), still_there); }));
  }
}

}  // namespace
}  // namespace tarn
