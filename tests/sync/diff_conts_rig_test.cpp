// The instance diff pass of a daemon object on the real engine, fed through
// its "ContainerList" handling: lists drive create (through the creation
// seam), start, pause, unpause, stop from running and from paused, and
// destroy; local overrides read and removed by their absolute path while the
// working directory is elsewhere; the clean-ups of orphaned log and
// GPU-index files; a failed docker listing that derives nothing; and a new
// daemon object (a restart) that derives nothing for a running instance.
//
// The daemon sees only this test's instances: its listing runner drops every
// other container of the shared engine, so no other test's instance is ever
// a candidate for destruction.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "create/rsync.h"
#include "daemon/Ostrid.h"
#include "foundation/run_streamed.h"
#include "instances/lifecycle.h"
#include "tests/create/rsync_records.h"
#include "tests/daemon/device_smi_double.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/web_standin.h"
#include "tests/sync/async_support.h"

namespace tarn {
namespace {

using json = nlohmann::json;

std::string state_of(const std::string& name) {
  std::string out;
  rig::sh("docker inspect -f '{{.State.Status}}' " + name + " 2>/dev/null", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// docker's listing limited to `names`; fails while *fail is set.
ArgvRunner filtered_runner(std::shared_ptr<std::set<std::string>> names, std::shared_ptr<bool> fail) {
  return [names, fail](const std::vector<std::string>& argv) {
    if (*fail) return ExecOut{1, "", "Cannot connect to the Docker daemon"};
    ExecOut r = run_docker_query(argv);
    if (argv.size() > 2 && argv[1] == "container" && argv[2] == "ls") {
      std::string kept;
      std::istringstream in(r.out);
      std::string line;
      while (std::getline(in, line)) {
        auto sp = line.find(' ');
        if (sp != std::string::npos && names->count(line.substr(sp + 1))) kept += line + "\n";
      }
      r.out = kept;
    }
    return r;
  };
}

class DiffContsRig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    image_ = rig::get("OSTRID_TEST_IMAGE");
    d_ = std::make_unique<testing::DaemonDirs>("diffconts");
    cwd_ = std::make_unique<rig::WorkingDir>(d_->work);
    ASSERT_TRUE(cwd_->ok());
    ::mkdir((d_->work + "/instance_extra_logs").c_str(), 0755);
    ::mkdir((d_->state + "/data").c_str(), 0755);
    o_ = daemon();
  }
  void TearDown() override {
    // A step still running (a create a test derived but never drove) would
    // make its container after the guard's clean-up.
    if (o_) await_children(*o_);
    peer_.reset();
    o_.reset();
  }

  // With `real_create` the daemon's own creation driver runs.
  std::unique_ptr<Ostrid> daemon(bool real_create = false) {
    OstridSeams s = d_->seams();
    const std::string image = image_;
    if (!real_create) s.create = [image](OstridCreate&, ContainerResult prev, Container c, const Resources&, std::string) {
      int st = rig::run({"docker", "create", "--name", c.name_, "--network", "none", "--stop-timeout", "1", image,
                         "sleep", "1000"});
      return st == 0 ? ContainerResult::done() : next_failure(prev, CCreateFailure, 3, 50, 1, now_seconds());
    };
    auto o = std::make_unique<Ostrid>(d_->conf(), false, s);
    o->cur_conts_ = OstridList(filtered_runner(names_, fail_));
    o->diag_dir_ = d_->dir;
    o->connected_ = true;
    peer_ = std::make_unique<testing::PeerLink>(*o);
    return o;
  }

  std::string name() {
    std::string n = guard_.instance_name();
    names_->insert(n);
    return n;
  }

  json target(const std::string& n, const std::string& state) {
    return {{"Name", n}, {"Image", image_}, {"State", {{"Status", state}}}, {"image_runtype", "args"}};
  }

  void send_list(Ostrid& o, const json& list) {
    o.handle_message(json{{"type", "ContainerList"}, {"msg", list}}.dump());
    peer_->take();
  }

  void await_children(Ostrid& o) {
    for (auto& [k, e] : o.async_mgr_.m_) {
      if (!e) continue;
      if (auto* h = std::get_if<ContainerAsyncPtr>(&e->outcome_); h && *h) asynctest::await_ended((*h)->pid, 60000);
    }
  }

  // Runs passes until docker reports `want` for the instance ("" = gone).
  bool drive(Ostrid& o, const std::string& n, const std::string& want) {
    for (int i = 0; i < 40; ++i) {
      await_children(o);
      if (state_of(n) == want) return true;
      o.diff_conts();
      peer_->take();
    }
    await_children(o);
    return state_of(n) == want;
  }

  asynctest::IgnoreSigchld disposition_;
  std::string image_;
  std::unique_ptr<testing::DaemonDirs> d_;
  std::unique_ptr<rig::WorkingDir> cwd_;
  rig::DockerGuard guard_;
  std::shared_ptr<std::set<std::string>> names_ = std::make_shared<std::set<std::string>>();
  std::shared_ptr<bool> fail_ = std::make_shared<bool>(false);
  std::unique_ptr<testing::PeerLink> peer_;
  std::unique_ptr<Ostrid> o_;
};

TEST_F(DiffContsRig, ListsDriveEveryTransition) {
  const std::string n = name();
  struct Step {
    const char* target;  // nullptr: not listed
    const char* want;
  };
  const std::vector<Step> steps = {
      {"running", "running"},  // create, then start
      {"paused", "paused"},    // pause
      {"running", "running"},  // unpause
      {"stopped", "exited"},   // stop from running
      {"running", "running"},  // start from exited
      {"paused", "paused"},
      {"exited", "exited"},    // stop from paused
      {nullptr, ""},           // destroy
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.target ? s.target : "(unlisted)");
    send_list(*o_, s.target ? json::array({target(n, s.target)}) : json::array());
    ASSERT_TRUE(drive(*o_, n, s.want)) << "docker state: " << state_of(n);
  }
}

TEST_F(DiffContsRig, OverridesAreTrimmedCheckedAndRemovedByAbsolutePath) {
  const std::string n = name();
  send_list(*o_, json::array({target(n, "running")}));
  ASSERT_TRUE(drive(*o_, n, "running"));
  const std::string bogus = d_->state + "/data/override_" + n;
  rig::write_file(bogus, "bogus\n");
  {
    rig::LogCapture logs;
    o_->diff_conts();
    EXPECT_NE(logs.text().find("rejected override for " + n), std::string::npos);
  }
  EXPECT_EQ(::access(bogus.c_str(), F_OK), -1);
  EXPECT_EQ(o_->targ_conts_[0].status_, "running");
  // "stopped" with its newline: the operator wants it stopped.
  rig::write_file(bogus, "stopped\n");
  o_->diff_conts();
  EXPECT_EQ(::access(bogus.c_str(), F_OK), -1) << "removed although the working directory is not data/";
  EXPECT_EQ(o_->targ_conts_[0].status_, "stopped");
  EXPECT_TRUE(drive(*o_, n, "exited"));
}

TEST_F(DiffContsRig, CleanUpsRunInPassesThatDeriveTasks) {
  const std::string n = name();
  const std::string logs = d_->work + "/instance_extra_logs/";
  rig::write_file(logs + n, "mine");
  rig::write_file(logs + n + ".1", "mine before");  // an instance's older records
  rig::write_file(logs + "C.999999991", "old orphan");
  rig::write_file(logs + "C.999999991.1", "old orphan before");
  rig::write_file(logs + "C.999999992", "young orphan");
  struct timeval old[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  for (const std::string& f : {std::string("C.999999991"), std::string("C.999999991.1"), n, n + ".1"})
    ::utimes((logs + f).c_str(), old);
  ::mkdir((d_->work + "/container_gpu_idxs").c_str(), 0755);
  rig::write_file(d_->work + "/container_gpu_idxs/" + std::string(64, 'f'), "0\n");

  send_list(*o_, json::array());  // nothing derived yet: nothing removed
  EXPECT_FALSE(o_->bcontdiff_);
  EXPECT_EQ(rig::read_file(logs + "C.999999991"), "old orphan");

  send_list(*o_, json::array({target(n, "running")}));  // derives a create
  EXPECT_TRUE(o_->bcontdiff_);
  EXPECT_EQ(::access((logs + "C.999999991").c_str(), F_OK), -1);
  EXPECT_EQ(::access((logs + "C.999999991.1").c_str(), F_OK), -1);
  EXPECT_EQ(rig::read_file(logs + "C.999999992"), "young orphan");
  EXPECT_EQ(rig::read_file(logs + n), "mine");
  EXPECT_EQ(rig::read_file(logs + n + ".1"), "mine before");
  EXPECT_EQ(::access((d_->work + "/container_gpu_idxs/" + std::string(64, 'f')).c_str(), F_OK), -1);
  ::unlink((logs + "C.999999992").c_str());
}

TEST_F(DiffContsRig, FailedListingDerivesNothing) {
  const std::string n = name();
  send_list(*o_, json::array({target(n, "running")}));
  ASSERT_TRUE(drive(*o_, n, "running"));
  o_->diff_conts();
  await_children(*o_);
  const auto entries = o_->async_mgr_.m_.size();
  const bool flag = o_->bcontdiff_;
  const int32_t version = o_->conlist_version_;
  const std::string logs = d_->work + "/instance_extra_logs/C.999999993";
  rig::write_file(logs, "orphan");
  struct timeval old[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  ::utimes(logs.c_str(), old);

  *fail_ = true;
  rig::LogCapture capture;
  send_list(*o_, json::array({target(n, "running"), target(name(), "running")}));
  o_->diff_conts();
  *fail_ = false;
  EXPECT_NE(capture.text().find("the docker listing failed"), std::string::npos);
  EXPECT_EQ(o_->async_mgr_.m_.size(), entries) << "no manager call";
  EXPECT_EQ(o_->bcontdiff_, flag);
  EXPECT_EQ(o_->conlist_version_, version);
  EXPECT_EQ(rig::read_file(logs), "orphan");
  EXPECT_EQ(state_of(n), "running");
  ::unlink(logs.c_str());
}

TEST_F(DiffContsRig, RestartedDaemonDerivesNothingForRunningInstances) {
  const std::string n = name();
  send_list(*o_, json::array({target(n, "running")}));
  ASSERT_TRUE(drive(*o_, n, "running"));
  peer_.reset();
  o_.reset();
  auto fresh = daemon();
  {
    rig::LogCapture capture;
    send_list(*fresh, json::array({target(n, "running")}));
    EXPECT_NE(capture.text().find("num cmds: 0 ."), std::string::npos) << capture.text();
  }
  EXPECT_TRUE(fresh->async_mgr_.m_.empty());
  EXPECT_FALSE(fresh->bcontdiff_);
  EXPECT_EQ(state_of(n), "running");
}

// A GPU layer whose device arguments are a plain environment entry.
class EnvGpu : public testing::DeviceSmiDouble {
 public:
  EnvGpu() : DeviceSmiDouble({}, "nvidia", 1) {}
  std::optional<std::vector<std::string>> device_args(const std::vector<int>&) override {
    return std::vector<std::string>{"--env", "TEST_GPU_ARGS=1"};
  }
};

// The controller's list reaches docker through the daemon's own creation
// driver: the secrets come from the web stand-in with the registry login,
// the image from the rig's registry, and the instance ends up running.
TEST_F(DiffContsRig, ControllerListCreatesAnInstanceThroughTheCreationDriver) {
  rig::DockerGuard images;
  const std::string reg = rig::get("OSTRID_REGISTRY");
  const std::string login = "-u " + rig::get("OSTRID_REGISTRY_USER") + " -p " + rig::get("OSTRID_REGISTRY_PASS") +
                            " " + reg;
  const std::string ref = reg + "/ostrid-test/diff-create-" + std::to_string(rig::unique_instance_number()) + ":1";
  images.image(ref);
  {
    // The fixture ignores SIGCHLD: the daemon's own runners report real
    // statuses all the same.
    rig::TempDir config("diff-create-config");
    const std::string cfg = "--config=" + config.path;
    const auto bound = std::chrono::seconds(120);
    ExecOut r = run_argv_bounded({"docker", "tag", image_, ref}, bound);
    ASSERT_EQ(r.status, 0) << r.err;
    StreamedRun login_run = run_streamed({"docker", cfg, "login", "--username", rig::get("OSTRID_REGISTRY_USER"),
                                          "--password-stdin", reg},
                                         rig::get("OSTRID_REGISTRY_PASS"), {}, bound);
    ASSERT_EQ(login_run.status, 0) << login_run.last_stderr;
    r = run_argv_bounded({"docker", cfg, "push", ref}, bound);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_argv_bounded({"docker", "rmi", ref}, bound);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  rig::TempDir web_dir("diff-create-web");
  standin::WebStandin web(web_dir.path);
  const std::string n = name();
  web.set_route("GET /api/v0/machines/get_instance_secrets/" + n + "/",
                {{"status", 200}, {"body", {{"image_login", login}, {"env", {{"FROM_SECRETS", "1"}}}}}});
  ::setenv("OSTRID_STATE_ROOT", d_->state.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("OSTRID_STATE_ROOT"); }
  } unset;

  o_ = daemon(true);
  o_->gpu_ = std::make_shared<EnvGpu>();
  o_->ngpus_ = 1;
  o_->ncpus_ = 1;
  o_->sys_info_.totalram = 1ULL << 30;
  o_->sys_info_.mem_unit = 1;
  o_->webserver_base_ = web.base_url();
  json t = target(n, "running");
  t["Image"] = ref;
  t["image_args"] = json::array({"sleep", "1000"});
  t["env"] = json::array({json::array({"NVIDIA_VISIBLE_DEVICES", "0"})});
  send_list(*o_, json::array({t}));
  ASSERT_TRUE(drive(*o_, n, "running")) << "docker state: " << state_of(n);
  EXPECT_EQ(web.requests("GET", "/api/v0/machines/get_instance_secrets/" + n + "/").size(), 1u);
  std::string env;
  rig::sh("docker inspect -f '{{json .Config.Env}}' " + n, &env);
  for (const char* want : {"FROM_SECRETS=1", "TEST_GPU_ARGS=1", "TARN_DEVICE_IDXS=0"})
    EXPECT_NE(env.find(want), std::string::npos) << want << " in " << env;
  // Created from the pulled image by its id; the daemon's list reads the
  // name the target asked for.
  std::string image;
  rig::sh("docker inspect -f '{{.Config.Image}} {{.Image}} {{index .Config.Labels \"ostrid.image\"}}' " + n, &image);
  const std::string id = image.substr(0, image.find(' '));
  EXPECT_EQ(image, id + " " + id + " " + ref + "\n");
  ASSERT_TRUE(o_->cur_conts_.List());
  auto it = std::find_if(o_->cur_conts_.conts.begin(), o_->cur_conts_.conts.end(),
                         [&](const Container& c) { return c.name_ == n; });
  ASSERT_NE(it, o_->cur_conts_.conts.end());
  EXPECT_EQ(it->base_image_, ref);
}

// A creation that ended is served by the first pass that lists its
// instance, before its start, and from the daemon's newest list: a key the
// renter replaced while the creation ran is not served, the new one is.
TEST_F(DiffContsRig, ANewInstanceIsServedFromTheNewestListOnceListed) {
  ASSERT_EQ(::mkdir((d_->state + "/.ssh").c_str(), 0755), 0);
  const std::string keys = d_->state + "/.ssh/authorized_keys";
  const std::string n = name();
  json t = target(n, "running");
  t["image_runtype"] = "ssh";  // instances of run type args carry no key
  t["SSHpubkey"] = creat_test::kEd1;
  send_list(*o_, json::array({t}));
  t["SSHpubkey"] = creat_test::kEd2;
  send_list(*o_, json::array({t}));
  await_children(*o_);
  ASSERT_NE(state_of(n), "");
  o_->diff_conts();
  peer_->take();
  const std::string text = rig::read_file(keys);
  EXPECT_NE(text.find(creat_test::key_part(creat_test::kEd2)), std::string::npos) << text;
  EXPECT_EQ(text.find(creat_test::key_part(creat_test::kEd1)), std::string::npos) << text;
  std::string upper;
  rig::sh("docker inspect -f '{{.GraphDriver.Data.UpperDir}}' " + n, &upper);
  while (!upper.empty() && upper.back() == '\n') upper.pop_back();
  const std::string script =
      d_->state + "/data/" + rsync_key_id(*parse_public_key(creat_test::kEd2)) + "_" + n + "_bwrap.sh";
  EXPECT_NE(rig::read_file(script).find("--bind-try " + upper + " "), std::string::npos) << "not served: " << script;
  EXPECT_TRUE(drive(*o_, n, "running"));

  // A pass that lists nothing new leaves the files as they are.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(keys.c_str(), &before), 0);
  {
    rig::LogCapture logs;
    o_->diff_conts();
    EXPECT_EQ(logs.text().find("append_rsync_keys"), std::string::npos) << logs.text();
  }
  ASSERT_EQ(::stat(keys.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Destroyed once it is no target: the first pass whose listing lacks it
  // takes its copy access away.
  send_list(*o_, json::array());
  ASSERT_TRUE(drive(*o_, n, ""));
  o_->diff_conts();
  EXPECT_EQ(rig::read_file(keys), "");
  EXPECT_EQ(::access(script.c_str(), F_OK), -1) << script;
}

}  // namespace
}  // namespace tarn
