// The work of an instance that leaves both the target list and docker's
// listing ends with the pass that sees it gone: for every kind of step
// (create, start, stop, destroy, key install), each held in a docker stand-in
// that never ends in its own way (a program that made a session of its own,
// one that stopped itself, a daemon's double fork, one that ignores SIGTERM),
// the manager's child and every process it started go, its entry and pipe
// with them; an instance still listed keeps its work.
//
// The daemon object runs its real diff pass and steps; docker's listing is
// the in-memory stand-in, and the steps' docker is a script on the PATH.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

class DroppedWork : public ::testing::Test {
 protected:
  void TearDown() override {
    if (o_) {
      for (auto& [key, entry] : o_->async_mgr_.m_)
        if (entry)
          if (auto* h = std::get_if<ContainerAsyncPtr>(&entry->outcome_); h && *h) asynctest::kill_group((*h)->pid);
    }
    for (const auto& name : names_)
      for (const auto& s : processes_of(-1, "OSTRID_TEST_HOLD_FOR=" + name)) ::kill(s.first, SIGKILL);
  }

  asynctest::IgnoreSigchld disposition_;
  std::vector<std::string> names_;
  std::unique_ptr<Ostrid> o_;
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

  testing::DaemonDirs d("dropped");
  rig::WorkingDir cwd(d.work);
  ASSERT_TRUE(cwd.ok());
  const std::string hold_dir = d.dir + "/hold", bin = d.dir + "/bin";
  ASSERT_EQ(::mkdir(hold_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  rig::write_file(bin + "/docker", kHoldingDocker);
  ASSERT_EQ(::chmod((bin + "/docker").c_str(), 0755), 0);

  OstridSeams seams = d.seams();
  // The creation's own runner for its pull, without a time bound.
  seams.create = [](OstridCreate&, ContainerResult, Container c, const Resources&, std::string) {
    StreamedRun pull = run_streamed({"docker", "pull", c.name_}, "", {}, std::chrono::milliseconds(0));
    return pull.status == 0 ? ContainerResult::done() : ContainerResult::failed({CCreateFailure, 0, 0, 0});
  };
  {
    rig::NoEngine no_engine(d.dir);
    o_ = std::make_unique<Ostrid>(d.conf(), false, seams);
  }
  testing::FakeDocker docker;
  o_->connected_ = true;
  o_->webserver_base_ = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  o_->diag_dir_ = d.dir;
  testing::PeerLink peer(*o_);
  rig::ScopedEnv hold_env("OSTRID_TEST_HOLD_DIR", hold_dir);
  rig::PathFront path(bin);

  for (const auto& r : rows) {
    names_.push_back("C." + std::to_string(rig::unique_instance_number()));
    rig::write_file(hold_dir + "/" + names_.back(), r.hold);
  }
  // The controller's list and docker's listing of rows [first, rows.size()).
  auto list = [&](size_t first) {
    docker.containers.clear();
    json targets = json::array();
    for (size_t i = first; i < rows.size(); ++i) {
      if (rows[i].docker_has) docker.containers.push_back(listed(names_[i], rows[i].docker_has, static_cast<int>(i)));
      if (rows[i].target)
        targets.push_back({{"Name", names_[i]},
                           {"Image", "ostrid-test/busybox:1"},
                           {"State", {{"Status", rows[i].target}}},
                           {"image_runtype", "ssh"},
                           {"SSHpubkey", rows[i].key}});
    }
    o_->cur_conts_ = OstridList(docker.runner());
    o_->handle_message(json{{"type", "ContainerList"}, {"msg", targets}}.dump());
    peer.take();
  };
  list(0);

  struct Work {
    pid_t child = -1;
    int fd = -1;
    std::set<Seen> procs;
  };
  std::vector<Work> work(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const std::string& n = names_[i];
    const std::string mark = "OSTRID_TEST_HOLD_FOR=" + n;
    work[i].child = asynctest::child_of(o_->async_mgr_, n, rows[i].kind);
    ASSERT_GT(work[i].child, 0) << "no step started";
    work[i].fd = std::get<ContainerAsyncPtr>(o_->async_mgr_.m_.at({n, rows[i].kind})->outcome_)->fd.get();
    ASSERT_TRUE(asynctest::await_true([&] {
      return ::access((hold_dir + "/" + n + ".held").c_str(), F_OK) == 0 && !processes_of(-1, mark).empty();
    })) << "the step's docker did not start";
    work[i].procs = processes_of(work[i].child, mark);
  }

  // Gone from the controller's list and from docker's at once; this pass
  // derives nothing else.
  ::testing::internal::CaptureStderr();
  list(kept);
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
  }
  for (const auto& s : work[kept].procs) EXPECT_TRUE(still_there(s)) << "the listed instance's work was ended";
  EXPECT_EQ(asynctest::child_of(o_->async_mgr_, names_[kept], Command::Stop), work[kept].child);
  EXPECT_EQ(err.find("closing fd: " + std::to_string(work[kept].fd) + "\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarn
