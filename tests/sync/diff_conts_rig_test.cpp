// The instance diff pass of a daemon object on the real engine, fed through
// its "ContainerList" handling: lists drive create (through the creation
// seam), start, pause, unpause, stop from running and from paused, and
// destroy; local overrides read and removed by their absolute path while the
// working directory is elsewhere; the clean-ups of orphaned log and
// GPU-index files, and of the step container of a killed creation; a failed docker listing that derives nothing; a new
// daemon object (a restart) that derives nothing for a running instance;
// and instances at their targets that leave no child and no descriptor.
//
// The daemon sees only this test's instances: its listing runner drops every
// other container of the shared engine, so no other test's instance is ever
// a candidate for destruction.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "create/DockerContext.h"
#include "create/create_args.h"
#include "create/create_steps.h"
#include "create/creation_images.h"
#include "create/rsync.h"
#include "create/setup_build.h"
#include "daemon/Ostrid.h"
#include "foundation/fileutil.h"
#include "foundation/proc_stat.h"
#include "foundation/run_streamed.h"
#include "foundation/spawn.h"
#include "foundation/strutil.h"
#include "instances/lifecycle.h"
#include "sync/diff_pass.h"
#include "tests/create/rsync_records.h"
#include "tests/daemon/device_smi_double.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/creators.h"
#include "tests/support/log_capture.h"
#include "tests/support/path_front.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/test_clock.h"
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
  return rig::own_instances(std::move(names), [fail](const std::vector<std::string>& argv) {
    if (*fail) return ExecOut{1, "", "Cannot connect to the Docker daemon"};
    return run_docker_query(argv);
  });
}

// A GPU layer whose device arguments are a plain environment entry.
class EnvGpu : public testing::DeviceSmiDouble {
 public:
  EnvGpu() : DeviceSmiDouble({}, "nvidia", 1) {}
  std::optional<std::vector<std::string>> device_args(const std::vector<int>&) override {
    return std::vector<std::string>{"--env", "TEST_GPU_ARGS=1"};
  }
};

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

  // With `real_create` the daemon's own creation driver runs, with `create`
  // that one.
  std::unique_ptr<Ostrid> daemon(bool real_create = false, create_instance_f create = {}) {
    OstridSeams s = d_->seams();
    const std::string image = image_;
    if (create) s.create = std::move(create);
    else if (!real_create) s.create = [image](OstridCreate&, ContainerResult prev, Container c, const Resources&, std::string) {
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

  // The daemon's own creation driver, with one stand-in GPU and the web API
  // at `web_base`; the creation reads the state root from the environment.
  void use_creation_driver(const std::string& web_base) {
    state_root_ = std::make_unique<rig::ScopedEnv>("OSTRID_STATE_ROOT", d_->state);
    o_ = daemon(true);
    o_->gpu_ = std::make_shared<EnvGpu>();
    o_->ngpus_ = 1;
    o_->ncpus_ = 1;
    o_->sys_info_.totalram = 1ULL << 30;
    o_->sys_info_.mem_unit = 1;
    o_->webserver_base_ = web_base;
  }

  // The fixture's image pushed to the rig's registry under a fresh name
  // (local copies removed with `images`, so a creation pulls it), and the
  // login that pulls it, as the web API hands it out.
  void push_image(rig::DockerGuard& images, std::string& ref, std::string& login) {
    const std::string reg = rig::get("OSTRID_REGISTRY");
    login = "-u " + rig::get("OSTRID_REGISTRY_USER") + " -p " + rig::get("OSTRID_REGISTRY_PASS") + " " + reg;
    ref = reg + "/ostrid-test/diff-create-" + std::to_string(rig::unique_instance_number()) + ":1";
    images.image(ref);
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

  // The daemon's own creation driver, its web API a stand-in that hands out
  // (hand_out_login) the login of an image pushed to the rig's registry
  // (ref_), and a launch script (launch_) to copy into instances.
  void create_from_registry() {
    ASSERT_NO_FATAL_FAILURE(push_image(pushed_, ref_, login_));
    web_dir_ = std::make_unique<rig::TempDir>("diff-web");
    web_ = std::make_unique<standin::WebStandin>(web_dir_->path);
    use_creation_driver(web_->base_url());
    launch_ = d_->dir + "/launch";
    rig::write_file(launch_, "echo launched\n");
  }
  void hand_out_login(const std::string& n) {
    web_->set_route("GET /api/v0/machines/get_instance_secrets/" + n + "/",
                    {{"status", 200}, {"body", {{"image_login", login_}}}});
  }

  // A running target of `image` that sleeps on GPU 0.
  json gpu_target(const std::string& n, const std::string& image) {
    json t = target(n, "running");
    t["Image"] = image;
    t["image_args"] = json::array({"sleep", "1000"});
    t["env"] = json::array({json::array({"NVIDIA_VISIBLE_DEVICES", "0"})});
    return t;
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
      if (auto* h = std::get_if<ContainerAsyncPtr>(&e->outcome_); h && *h) asynctest::await_delivered(*h, 60000);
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
  std::unique_ptr<rig::ScopedEnv> state_root_;
  rig::DockerGuard pushed_;
  std::string ref_, login_, launch_;
  std::unique_ptr<rig::TempDir> web_dir_;
  std::unique_ptr<standin::WebStandin> web_;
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

// Instances at their targets leave nothing of their work in the daemon: a
// list creates them, another stops them and a third starts them again, and
// once they run, the pass that reads the last results leaves no child and
// no descriptor beyond those held before the first list. With the
// descriptor limit then a little above that, the listing and a new
// instance's work go on, however many instances were served before.
TEST_F(DiffContsRig, InstancesAtTheirTargetsLeaveNoChildAndNoDescriptor) {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back(name());
  auto list_all = [&](const char* state) {
    json l = json::array();
    for (const auto& n : names) l.push_back(target(n, state));
    return l;
  };
  auto all_are = [&](const std::string& want) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return state_of(n) == want; });
  };
  auto drive_all = [&](const std::string& want) {
    for (int i = 0; i < 60 && !all_are(want); ++i) {
      o_->diff_conts();
      peer_->take();
      await_children(*o_);
    }
    return all_are(want);
  };
  send_list(*o_, json::array());
  const size_t before = asynctest::open_fds();
  for (const auto& [state, want] : std::vector<std::pair<const char*, const char*>>{
           {"running", "running"}, {"stopped", "exited"}, {"running", "running"}}) {
    SCOPED_TRACE(state);
    send_list(*o_, list_all(state));
    ASSERT_TRUE(drive_all(want));
  }
  await_children(*o_);
  o_->diff_conts();
  peer_->take();
  EXPECT_THAT(asynctest::children_of(::getpid()), ::testing::IsEmpty());
  EXPECT_EQ(asynctest::open_fds(), before);
  for (const auto& [key, entry] : o_->async_mgr_.m_)
    EXPECT_TRUE(entry && std::holds_alternative<ContainerResult>(entry->outcome_))
        << command_name(key.second) << " " << key.first << " holds its child";

  asynctest::DescriptorLimit limit(before + 24);
  ASSERT_TRUE(limit.ok());
  names.push_back(name());
  send_list(*o_, list_all("running"));
  EXPECT_TRUE(drive(*o_, names.back(), "running")) << "docker state: " << state_of(names.back());
  EXPECT_TRUE(all_are("running"));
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

// A creation killed in a step of its setup build (SIGKILL of the command
// manager's child alone, as at a kill of the daemon; its docker client goes
// on) leaves the step's container running; the next pass removes it. The
// passes see only this test's build containers. (Creations of other tests
// on the same engine sweep left build containers at their start too, and
// may meet the step first: the removal they began counts.)
TEST_F(DiffContsRig, AStepOfAKilledCreationIsGoneAfterTheNextPass) {
  const std::string n = name();
  const std::string prefix = "ostrid-setup-" + n.substr(2) + "-";
  auto listed = std::make_shared<std::vector<std::string>>();
  auto removals = std::make_shared<std::vector<std::string>>();
  set_setup_leftovers_runner([prefix, listed, removals](const std::vector<std::string>& argv) {
    if (argv.size() > 1 && argv[1] == "rm") removals->push_back(argv.back());
    ExecOut r = run_docker_query(argv);
    if (argv.size() > 2 && argv[1] == "container" && argv[2] == "ls") {
      std::string kept;
      for (const auto& line : split(r.out, "\n"))
        if (line.rfind(prefix, 0) == 0) {
          kept += line + "\n";
          listed->push_back(line.substr(0, line.find('\t')));
        }
      r.out = kept;
    }
    return r;
  });
  struct Reset {
    ~Reset() { set_setup_leftovers_runner({}); }
  } reset;
  // (The fixture ignores SIGCHLD, as the daemon does: the daemon's runner
  // reports statuses all the same.)
  const ExecOut id = run_docker_query({"docker", "image", "inspect", "-f", "{{.Id}}", image_});
  ASSERT_EQ(id.status, 0) << id.err;
  const BaseImage base{rig::trimmed(id.out), 0, {"/bin/sh", "-c"}, {}};
  const std::string fragment = "RUN sleep 600\nENTRYPOINT sleep 1\n";
  const std::string tag = "ostrid-test/killed-step-" + n.substr(2) + ":1";
  guard_.image(tag);
  o_ = daemon(false, [base, fragment, tag](OstridCreate&, ContainerResult, Container c, const Resources&,
                                             std::string) {
    DockerContext ctx(c, {});
    SetupBuild b{c.name_, base, *parse_setup_steps(fragment), limit_args(CreateShare{1.0, 512, 240, 256, 1}), tag,
                 setup_commit_message(fragment), ""};
    run_setup_build(ctx, b, [](const std::string&, double) { return true; },
                    std::chrono::steady_clock::now() + std::chrono::minutes(10));
    return ContainerResult::done();
  });
  send_list(*o_, json::array({target(n, "running")}));
  std::string step;
  for (int i = 0; i < 600 && step.empty(); ++i) {
    step = rig::trimmed(run_docker_query({"docker", "ps", "--filter", "name=^" + prefix, "--filter", "status=running",
                                          "--format", "{{.Names}}"})
                            .out);
    if (step.empty()) ::usleep(100000);
  }
  ASSERT_FALSE(step.empty()) << "no step ran";
  guard_.container(step);
  // ostrid-setup-<digits>-<pid>-<hex>-<step>
  const auto parts = split(step.substr(prefix.size()), "-");
  ASSERT_EQ(parts.size(), 3u) << step;
  const pid_t creation = std::stoi(parts[0]);
  ASSERT_EQ(::kill(creation, SIGKILL), 0);
  ASSERT_TRUE(asynctest::await_gone(creation));
  const std::string after_kill = state_of(step);
  EXPECT_TRUE(after_kill == "running" || after_kill == "removing" || after_kill.empty())
      << "the step did not outlive its creation: " << after_kill;
  o_->diff_conts();
  peer_->take();
  if (std::find(listed->begin(), listed->end(), step) != listed->end()) {
    EXPECT_THAT(*removals, ::testing::Contains(step)) << "the pass listed the step's container and left it";
  }
  std::string left = state_of(step);
  for (int i = 0; i < 300 && !left.empty(); ++i) {
    ::usleep(100000);
    left = state_of(step);
  }
  EXPECT_EQ(left, "") << "the step's container is still there after the pass";
}

// A creation of this run killed from outside (the out-of-memory killer, an
// operator) holds up nothing: its task counts as a failed attempt, and the
// instance is created after the usual delay (50 s on the daemon's clock),
// not after the creation's time-out of 5000 s.
TEST_F(DiffContsRig, ACreationKilledFromOutsideIsMadeAfterTheUsualDelay) {
  rig::TestClock clock(now_seconds());
  const std::string n = name();
  const std::string first = d_->dir + "/first-attempt";
  const std::string image = image_;
  o_ = daemon(false, [first, image](OstridCreate&, ContainerResult prev, Container c, const Resources&, std::string) {
    // The first attempt waits until it is killed.
    if (::mkdir(first.c_str(), 0700) == 0)
      for (;;) ::pause();
    int st = rig::run({"docker", "create", "--name", c.name_, "--network", "none", "--stop-timeout", "1", image,
                       "sleep", "1000"});
    return st == 0 ? ContainerResult::done() : next_failure(prev, CCreateFailure, 3, 50, 1, now_seconds());
  });
  send_list(*o_, json::array({target(n, "running")}));
  const pid_t child = asynctest::child_of(o_->async_mgr_, n, Command::Create);
  ASSERT_GT(child, 0) << "no creation was started";
  ASSERT_TRUE(asynctest::await_true([&] { return std::filesystem::exists(first); })) << "the creation did not begin";
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_TRUE(asynctest::await_delivered(o_->async_mgr_, n, Command::Create));

  clock.advance(1);
  o_->diff_conts();
  peer_->take();
  const auto& entry = o_->async_mgr_.m_.at({n, Command::Create});
  ASSERT_TRUE(entry && std::holds_alternative<ContainerResult>(entry->outcome_))
      << "the killed creation still counts as running";
  const ContainerResult failed = std::get<ContainerResult>(entry->outcome_);
  EXPECT_EQ(failed.state, ContainerResult::FAILED);
  EXPECT_EQ(failed.failure.type, CCreateFailure);
  EXPECT_EQ(failed.failure.retries_left, 3);
  EXPECT_EQ(failed.failure.next_retry_time, clock.now() + 50);
  o_->diff_conts();
  peer_->take();
  EXPECT_EQ(asynctest::child_of(o_->async_mgr_, n, Command::Create), -1) << "made again before the delay";
  EXPECT_EQ(state_of(n), "");

  clock.advance(50.5);
  EXPECT_TRUE(drive(*o_, n, "running")) << state_of(n);
}

// The controller's list reaches docker through the daemon's own creation
// driver: the secrets come from the web stand-in with the registry login,
// the image from the rig's registry, and the instance ends up running.
TEST_F(DiffContsRig, ControllerListCreatesAnInstanceThroughTheCreationDriver) {
  ASSERT_NO_FATAL_FAILURE(create_from_registry());
  const std::string n = name(), ref = ref_;
  web_->set_route("GET /api/v0/machines/get_instance_secrets/" + n + "/",
                  {{"status", 200}, {"body", {{"image_login", login_}, {"env", {{"FROM_SECRETS", "1"}}}}}});
  send_list(*o_, json::array({gpu_target(n, ref)}));
  ASSERT_TRUE(drive(*o_, n, "running")) << "docker state: " << state_of(n);
  EXPECT_EQ(web_->requests("GET", "/api/v0/machines/get_instance_secrets/" + n + "/").size(), 1u);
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

// A registry on the web stand-in that answers for one image whose layer
// never finishes arriving: one byte a second of 4 KiB.
std::string slow_registry_image(standin::WebStandin& web, const std::string& repo, std::string* layer_path) {
  const std::string layer(4096, 'x');
  const std::string layer_digest = "sha256:" + sha256_hex(layer);
  const std::string config = json{{"architecture", "amd64"},
                                  {"os", "linux"},
                                  {"config", json::object()},
                                  {"rootfs", {{"type", "layers"}, {"diff_ids", {"sha256:" + std::string(64, 'a')}}}}}
                                 .dump();
  const std::string config_digest = "sha256:" + sha256_hex(config);
  const std::string manifest =
      json{{"schemaVersion", 2},
           {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
           {"config",
            {{"mediaType", "application/vnd.docker.container.image.v1+json"},
             {"size", config.size()},
             {"digest", config_digest}}},
           {"layers",
            {{{"mediaType", "application/vnd.docker.image.rootfs.diff.tar.gzip"},
              {"size", layer.size()},
              {"digest", layer_digest}}}}}
          .dump();
  const json v2 = {{"Docker-Distribution-API-Version", "registry/2.0"}};
  web.set_route("GET /v2/", {{"body", "{}"}, {"headers", v2}});
  // Docker asks for the tag, then for the digest that answer named.
  const std::string manifest_digest = "sha256:" + sha256_hex(manifest);
  for (const std::string& ref : {std::string("1"), manifest_digest})
    web.set_route("GET /v2/" + repo + "/manifests/" + ref,
                  {{"body", manifest},
                   {"headers",
                    {{"Content-Type", "application/vnd.docker.distribution.manifest.v2+json"},
                     {"Docker-Content-Digest", manifest_digest}}}});
  web.set_route("GET /v2/" + repo + "/blobs/" + config_digest, {{"body", config}});
  *layer_path = "/v2/" + repo + "/blobs/" + layer_digest;
  web.set_route("GET " + *layer_path, {{"body", layer}, {"drip_seconds", 1}});
  return "127.0.0.1:" + std::to_string(web.port()) + "/" + repo + ":1";
}

// A creation whose pull never finishes ends, with every program it started,
// at the first pass after its instance left both the controller's list and
// docker's; no container is made for it. One that the engine finishes after
// the kill (a create already in flight) is no target: the next pass destroys
// it.
TEST_F(DiffContsRig, ADroppedCreationEndsMidPullAndMakesNoInstance) {
  rig::TempDir web_dir("diff-drop-web");
  standin::WebStandin web(web_dir.path);
  const std::string n = name();
  std::string layer;
  const std::string ref =
      slow_registry_image(web, "ostrid-test/slow-" + std::to_string(rig::unique_instance_number()), &layer);
  web.set_route("GET /api/v0/machines/get_instance_secrets/" + n + "/", {{"status", 200}, {"body", json::object()}});
  use_creation_driver(web.base_url());
  send_list(*o_, json::array({gpu_target(n, ref)}));
  const pid_t child = asynctest::child_of(o_->async_mgr_, n, Command::Create);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(asynctest::await_true([&] { return !web.requests("GET", layer).empty(); }, 60000))
      << "the pull did not reach the layer";
  // The creation's session: its child and the docker pull it runs.
  std::vector<std::pair<pid_t, unsigned long long>> work;
  bool pull = false;
  for (const auto& e : std::filesystem::directory_iterator("/proc"))
    if (auto s = read_proc_stat(std::atoi(e.path().filename().c_str())); s && s->session == child) {
      work.push_back({s->pid, s->start_ticks});
      pull = pull || rig::read_file(e.path().string() + "/cmdline").find(ref) != std::string::npos;
    }
  ASSERT_TRUE(pull) << "no docker pull in the creation's session";

  send_list(*o_, json::array());
  auto left = [&] {
    std::vector<pid_t> out;
    for (const auto& [pid, ticks] : work)
      if (auto s = read_proc_stat(pid); s && s->start_ticks == ticks && s->state != 'Z') out.push_back(pid);
    return out;
  };
  asynctest::await_true([&] { return left().empty(); });
  for (pid_t p : left())
    ADD_FAILURE() << "the creation's work goes on: " << p << " "
                  << rig::read_file("/proc/" + std::to_string(p) + "/cmdline");
  EXPECT_TRUE(containsKey1(o_->async_mgr_.m_, n).empty());
  o_->diff_conts();
  EXPECT_EQ(state_of(n), "") << "a container was made for the dropped instance";

  // What an engine that finished an in-flight create would leave.
  ExecOut made = run_argv_bounded({"docker", "create", "--name", n, "--network", "none", image_, "sleep", "1000"},
                                  std::chrono::seconds(60));
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(drive(*o_, n, ""));
}

// A creation that ended is served by the first pass that lists its
// instance, before its start, and from the daemon's newest list: a key the
// renter replaced while the creation ran is not served, the new one is. A
// later list that changes its key, or drops it, is served by its own pass.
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
  const std::string session = d_->state + "/data/" + rsync_key_id(*parse_public_key(creat_test::kEd2)) + "_session.sh";
  EXPECT_EQ(::access(script.c_str(), F_OK), 0) << "not served: " << script;
  EXPECT_NE(rig::read_file(session).find("--bind-try " + upper + " "), std::string::npos) << "not served: " << session;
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

  // Its key replaced: the pass of that list serves the new key alone (the
  // sessions of the old one into it end).
  t["SSHpubkey"] = creat_test::kEd1;
  send_list(*o_, json::array({t}));
  EXPECT_NE(rig::read_file(keys).find(creat_test::key_part(creat_test::kEd1)), std::string::npos);
  EXPECT_EQ(::access(script.c_str(), F_OK), -1) << script;
  const std::string kept =
      d_->state + "/data/" + rsync_key_id(*parse_public_key(creat_test::kEd1)) + "_" + n + "_bwrap.sh";
  EXPECT_EQ(::access(kept.c_str(), F_OK), 0) << kept;

  // No target any more: the pass of that list takes its copy access away
  // before its destroy has run, and it is destroyed.
  send_list(*o_, json::array());
  EXPECT_EQ(rig::read_file(keys), "");
  EXPECT_EQ(::access(kept.c_str(), F_OK), -1) << kept;
  ASSERT_TRUE(drive(*o_, n, ""));
  o_->diff_conts();
  EXPECT_EQ(rig::read_file(keys), "");
}

std::string id_of(const std::string& name) {
  return rig::trimmed(run_docker_query({"docker", "inspect", "-f", "{{.Id}}", name}).out);
}

// A container of `image` under `name`, made as a setup-layer creation makes
// it: with the creation label `label` and, with `launch`, that file as its
// /.launch.
void made_container(const std::string& name, const std::string& image, const std::string& label,
                    const std::string& launch = "") {
  // (The fixture ignores SIGCHLD: the daemon's runner reports statuses all
  // the same.)
  ExecOut r = run_argv_bounded({"docker", "create", "--name", name, "--network", "none", "--stop-timeout", "1",
                                "--label", std::string(kCreationLabel) + "=" + label, image, "sleep", "1000"},
                               std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  if (!launch.empty()) {
    r = run_argv_bounded({"docker", "cp", launch, name + ":/.launch"}, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.err;
  }
}

// Wherever the pass meets a container that a creation which no longer runs
// left without /.launch (one of this boot, one of another), with its target
// running, it makes it again, through the creation driver (which removes it
// first); one whose creation still runs is not started until its /.launch
// is in it, and a finished one is only started. With the client first on
// the PATH and with Debian's 20.10 client, which words docker's errors
// otherwise.
TEST_F(DiffContsRig, AContainerAGoneCreationLeftHalfMadeIsMadeAgainByThePass) {
  ASSERT_NO_FATAL_FAILURE(create_from_registry());
  const std::string runs = rig::creator_value(::getpid());
  const std::string debian_client = d_->dir + "/debian-client";
  ASSERT_EQ(::mkdir(debian_client.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/usr/bin/docker", (debian_client + "/docker").c_str()), 0);

  for (const std::string& client : {std::string(), debian_client}) {
    SCOPED_TRACE(client.empty() ? "the client first on the PATH" : "Debian's client");
    std::optional<rig::PathFront> front;
    if (!client.empty()) front.emplace(client);
    const std::string gone = name(), of_other_boot = name(), finished = name(), creating = name();
    for (const auto& n : {gone, of_other_boot}) hand_out_login(n);
    ASSERT_NO_FATAL_FAILURE(made_container(gone, image_, rig::ended_creator_value()));
    ASSERT_NO_FATAL_FAILURE(made_container(of_other_boot, image_, rig::creator_value(::getpid(), rig::other_boot_id())));
    ASSERT_NO_FATAL_FAILURE(made_container(finished, image_, rig::ended_creator_value(), launch_));
    ASSERT_NO_FATAL_FAILURE(made_container(creating, image_, runs));
    std::map<std::string, std::string> before;
    for (const auto& n : {gone, of_other_boot, finished, creating}) before[n] = id_of(n);

    // Its key goes in once its creation has finished, not before: docker's
    // exec fails in a container that never started.
    json keyed = target(creating, "running");
    keyed["image_runtype"] = "ssh";  // an "args" instance takes no key
    keyed["SSHpubkey"] = creat_test::kEd1;
    send_list(*o_, json::array({gpu_target(gone, ref_), gpu_target(of_other_boot, ref_), target(finished, "running"),
                                keyed}));
    for (const auto& n : {gone, of_other_boot}) {
      ASSERT_TRUE(drive(*o_, n, "running")) << n << ": " << state_of(n);
      EXPECT_NE(id_of(n), before[n]) << n << " was started, not made again";
      EXPECT_NE(run_docker_query({"docker", "inspect", "--type", "container", before[n]}).status, 0)
          << "the half-made one stayed";
    }
    ASSERT_TRUE(drive(*o_, finished, "running"));
    EXPECT_EQ(id_of(finished), before[finished]) << "a finished container was made again";
    await_children(*o_);
    EXPECT_EQ(state_of(creating), "created") << "started before its creation put /.launch in it";
    EXPECT_EQ(o_->async_mgr_.m_.count({creating, Command::Start}), 0u);
    EXPECT_EQ(o_->async_mgr_.m_.count({creating, Command::Create}), 0u);
    EXPECT_EQ(o_->async_mgr_.m_.count({creating, Command::SSHPubkey}), 0u) << "a key install before /.launch";

    // Its creation copies /.launch in last: the next pass starts it.
    const ExecOut copied =
        run_argv_bounded({"docker", "cp", launch_, creating + ":/.launch"}, std::chrono::seconds(120));
    ASSERT_EQ(copied.status, 0) << copied.err;
    EXPECT_TRUE(drive(*o_, creating, "running"));
    EXPECT_EQ(id_of(creating), before[creating]);
    o_->diff_conts();
    peer_->take();
    EXPECT_EQ(o_->async_mgr_.m_.count({creating, Command::SSHPubkey}), 1u) << "no key install once finished";
  }
}

// A creation an earlier run of the daemon started and left running (the
// service keeps its children over a restart): no child of this process,
// recorded under `creating_dir` as a creation records itself. It creates
// instance `name` with its creation label, then waits before its copy of
// `launch` to /.launch until a byte arrives on `go` (it ends when `go`
// closes without one).
struct EarlierCreation {
  pid_t pid = -1;
  unsigned long long ticks = 0;
  int go = -1;

  EarlierCreation(const std::string& creating_dir, const std::string& name, const std::string& image,
                  const std::string& launch) {
    int report[2], wait[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(wait, O_CLOEXEC) != 0) return;
    const pid_t first = ::fork();
    if (first == 0) {
      ::close(report[0]);
      ::close(wait[1]);
      if (::fork() != 0) ::_exit(0);
      ::setsid();
      ::signal(SIGCHLD, SIG_DFL);
      CreationImages in_use(creating_dir, name, {});
      std::vector<std::string> argv = {"docker", "create", "--name", name, "--network", "none", "--stop-timeout", "1"};
      for (const auto& a : creation_label_args()) argv.push_back(a);
      argv.insert(argv.end(), {image, "sleep", "1000"});
      const pid_t self = run_argv_bounded(argv, std::chrono::seconds(120)).status == 0 ? ::getpid() : -1;
      if (::write(report[1], &self, sizeof self) != static_cast<ssize_t>(sizeof self)) ::_exit(1);
      ::close(report[1]);
      char byte = 0;
      if (::read(wait[0], &byte, 1) != 1) ::_exit(1);
      run_argv_bounded({"docker", "cp", launch, name + ":/.launch"}, std::chrono::seconds(120));
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(wait[0]);
    go = wait[1];
    pid_t got = -1;
    if (first > 0 && ::read(report[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got) && got > 0) {
      auto st = read_proc_stat(got);
      if (st) {
        pid = got;
        ticks = st->start_ticks;
      }
    }
    ::close(report[0]);
    if (first > 0) ::waitpid(first, nullptr, 0);
  }
  ~EarlierCreation() {
    if (go >= 0) ::close(go);
  }
  bool runs() const { return pid > 0 && process_is(pid, ticks); }
  void finish() {
    SigpipeGuard ended_already;
    const char byte = 'g';
    ASSERT_EQ(::write(go, &byte, 1), 1) << "the earlier creation has ended";
  }
};

// After a restart during a creation E of an earlier run: the listing of the
// first pass missed E's container, so this run's creation started, found the
// container E had made meanwhile, and answered pending. The next pass lists
// the container: E is not ended for that (it finishes its instance, which is
// then started, never before), and if E is ended all the same, the container
// it left is made again.
TEST_F(DiffContsRig, AnEarlierRunsCreationIsNeitherEndedNorOvertakenByOneThatFoundItsContainer) {
  ASSERT_NO_FATAL_FAILURE(create_from_registry());
  const std::string creating_dir = d_->state + "/" + kCreationImagesDir;

  for (const bool finishes : {true, false}) {
    SCOPED_TRACE(finishes ? "the earlier creation finishes" : "the earlier creation is ended");
    const std::string n = name();
    hand_out_login(n);
    EarlierCreation earlier(creating_dir, n, image_, launch_);
    ASSERT_TRUE(earlier.runs()) << "the earlier creation made no container";
    const std::string made = id_of(n);

    names_->erase(n);
    send_list(*o_, json::array({gpu_target(n, ref_)}));
    ASSERT_GT(asynctest::child_of(o_->async_mgr_, n, Command::Create), 0) << "this run derived no creation";
    await_children(*o_);
    names_->insert(n);
    o_->diff_conts();
    peer_->take();
    await_children(*o_);
    EXPECT_TRUE(earlier.runs()) << "the earlier creation was ended although this run's only answered pending";
    EXPECT_EQ(state_of(n), "created");
    EXPECT_EQ(o_->async_mgr_.m_.count({n, Command::Start}), 0u) << "started before /.launch was in it";

    if (finishes) {
      earlier.finish();
      ASSERT_TRUE(asynctest::await_true([&] { return !earlier.runs(); }, 120000));
      EXPECT_TRUE(drive(*o_, n, "running")) << state_of(n);
      EXPECT_EQ(id_of(n), made);
    } else {
      ASSERT_EQ(::kill(earlier.pid, SIGKILL), 0);
      ASSERT_TRUE(asynctest::await_true([&] { return !earlier.runs(); }));
      EXPECT_TRUE(drive(*o_, n, "running")) << state_of(n);
      EXPECT_NE(id_of(n), made) << "the container the ended creation left was started";
    }
  }
}

}  // namespace
}  // namespace tarn
