// The creation driver: what it refuses before anything runs, the existence
// check, the secrets, the template gate, the GPU list, the VM answers
// (through recording stand-ins of docker and sudo first on the PATH), and on
// the rig's engine and registry: an args instance created with a fetched
// login, failures that leave no container, and two attempts of one instance
// racing while one of them is killed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "create/Create_plan.h"
#include "create/create_args.h"
#include "create/create_steps.h"
#include "create/ports.h"
#include "instances/lifecycle.h"
#include "tests/create/create_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/web_standin.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using creat_test::Caught;
using creat_test::GpuDouble;
using creat_test::ScopedEnv;
using nlohmann::json;

const char* kFakeDocker = R"(#!/bin/sh
printf '%s\n' "docker $*" >> "$FAKE_RECORD"
if [ "$1" = inspect ]; then
  case "$FAKE_ENGINE" in
    exists) echo '[{}]'; exit 0 ;;
    missing) echo "Error: No such container: $5" >&2; exit 1 ;;
    *) echo "Cannot connect to the Docker daemon at unix:///var/run/docker.sock." >&2; exit 1 ;;
  esac
fi
echo "fake docker refuses: $*" >&2
exit 1
)";

const char* kFakeSudo = R"(#!/bin/sh
printf '%s\n' "sudo $*" >> "$FAKE_RECORD"
exit 0
)";

tarn::ContainerResult exhausted(tarn::CFailureType kind) {
  return tarn::ContainerResult::failed(tarn::CFailureResult{kind, 0, 0, 50});
}

// The driver with docker and sudo replaced by recording stand-ins and the
// secrets answered by the web stand-in.
class CreateDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    web_dir_ = new rig::TempDir("driver-web");
    web_ = new standin::WebStandin(web_dir_->path);
  }
  static void TearDownTestSuite() {
    delete web_;
    delete web_dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(cwd_.ok());
    web_->set_routes(json::object());
    web_->clear_requests();
    const std::string bin = cwd_.path() + "/bin";
    ::mkdir(bin.c_str(), 0755);
    rig::write_file(bin + "/docker", kFakeDocker);
    rig::write_file(bin + "/sudo", kFakeSudo);
    ::chmod((bin + "/docker").c_str(), 0755);
    ::chmod((bin + "/sudo").c_str(), 0755);
    path_ = std::make_unique<ScopedEnv>("PATH", bin + ":" + ::getenv("PATH"));
    record_ = std::make_unique<ScopedEnv>("FAKE_RECORD", cwd_.path() + "/record");
    engine_ = std::make_unique<ScopedEnv>("FAKE_ENGINE", "missing");
    state_ = std::make_unique<ScopedEnv>("OSTRID_STATE_ROOT", cwd_.path());
  }
  void TearDown() override {
    state_.reset();
    engine_.reset();
    record_.reset();
    path_.reset();
  }
  // The commands the driver ran (the GPU double's own listing at its
  // construction left out).
  std::string record() {
    std::string all = rig::read_file(cwd_.path() + "/record"), out;
    size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
      std::string line = all.substr(start, nl + 1 - start);
      if (line.rfind("docker container ls", 0) != 0) out += line;
      start = nl + 1;
    }
    return out;
  }
  void engine(const std::string& mode) { ::setenv("FAKE_ENGINE", mode.c_str(), 1); }

  tarn::Container target(const std::string& image = "registry.example/a/b:1", const std::string& runtype = "args") {
    tarn::Container c;
    c.name_ = "C." + std::to_string(rig::unique_instance_number());
    c.base_image_ = image;
    c.image_runtype_ = runtype;
    c.env_ = {{"NVIDIA_VISIBLE_DEVICES", "0"}};
    return c;
  }
  void answer(const tarn::Container& c, const json& a) {
    web_->set_route("GET /api/v0/machines/get_instance_secrets/" + c.name_ + "/", a);
  }
  tarn::ContainerResult create(const tarn::Container& c, tarn::ContainerResult prev = {},
                               std::shared_ptr<tarn::Device_smi> gpu = std::make_shared<GpuDouble>(),
                               std::map<std::string, std::string> conf = {}) {
    auto oc = creat_test::make_context(caught_, std::move(gpu), cwd_.path(), std::move(conf));
    return oc.Create(prev, c, res_, web_->base_url());
  }

  rig::InTempDir cwd_{"driver"};
  std::shared_ptr<Caught> caught_ = std::make_shared<Caught>();
  tarn::Resources res_{4, 8ULL << 30, 2, nullptr, nullptr, 40000, 40099};
  std::unique_ptr<ScopedEnv> path_, record_, engine_, state_;
  static rig::TempDir* web_dir_;
  static standin::WebStandin* web_;
};
rig::TempDir* CreateDriver::web_dir_ = nullptr;
standin::WebStandin* CreateDriver::web_ = nullptr;

TEST_F(CreateDriver, RefusedNamesAndImagesRunNothing) {
  struct Case {
    std::string name, image;
  } cases[] = {
      {"C.1;id", "registry.example/a/b:1"}, {"C.x", "registry.example/a/b:1"}, {"c.5", "registry.example/a/b:1"},
      {"C.5", "bad ref"},                   {"C.5", "UPPER:1"},             {"C.5", "a/b:1;id"},
      {"C.5", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name + " " + k.image);
    auto c = target(k.image);
    c.name_ = k.name;
    auto r = create(c);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.failure.type, tarn::CCreateFailure);
    EXPECT_EQ(r.failure.retries_left, 3);
  }
  EXPECT_EQ(record(), "") << "a command ran for a refused record";
  EXPECT_TRUE(web_->requests().empty());
}

TEST_F(CreateDriver, ExistenceIsDecidedByDockerAloneBeforeAnythingElse) {
  auto c = target();
  answer(c, {{"status", 200}, {"body", json::object()}});
  engine("exists");
  const double before = tarn::now_seconds();
  auto r = create(c);
  EXPECT_EQ(r.state, 1);
  EXPECT_GE(r.time, before - 1);
  EXPECT_LE(r.time, tarn::now_seconds() + 1);
  EXPECT_EQ(record(), "docker inspect --type container " + c.name_ + "\n");
  EXPECT_TRUE(web_->requests().empty()) << "secrets fetched for an existing instance";

  // An engine that does not answer is no missing instance: nothing is created.
  ::unlink((cwd_.path() + "/record").c_str());
  engine("down");
  r = create(c, exhausted(tarn::CCreateFailure));
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.failure.type, tarn::CCreateFailure);
  EXPECT_EQ(record(), "docker inspect --type container " + c.name_ + "\n");
  EXPECT_TRUE(web_->requests().empty());
  ASSERT_EQ(caught_->posts.size(), 1u);
  EXPECT_EQ(caught_->posts[0]["error_msg"], "Error: docker did not answer");
}

TEST_F(CreateDriver, SecretsErrorsCarryTheirOwnSchedule) {
  struct Case {
    int status;
    int retries;
    bool deverify;
  } cases[] = {{401, 0, true}, {503, 5, false}, {403, 0, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    caught_->posts.clear();
    auto c = target();
    answer(c, {{"status", k.status}, {"body", "no"}});
    auto r = create(c);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.failure.type, tarn::CStartFailure);
    EXPECT_EQ(r.failure.retries_left, k.retries);
    if (k.retries == 0) {
      ASSERT_EQ(caught_->posts.size(), 1u);
      EXPECT_EQ(caught_->posts[0]["should_vm_deverify"], k.deverify);
    } else {
      EXPECT_TRUE(caught_->posts.empty());
    }
  }
  EXPECT_THAT(record(), Not(HasSubstr("pull")));
}

TEST_F(CreateDriver, TemplateGateWaitsForTheMatchingTemplate) {
  auto c = target();
  rig::write_file(cwd_.path() + "/." + c.name_ + "_template_id", "17");
  struct Case {
    std::optional<std::string> fetched;  // template_id in the fetched env
    bool waits;
  } cases[] = {{std::nullopt, true}, {"18", true}, {"17", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fetched.value_or("(none)"));
    caught_->posts.clear();
    ::unlink((cwd_.path() + "/record").c_str());
    json env = json::object();
    if (k.fetched) env["template_id"] = *k.fetched;
    answer(c, {{"status", 200}, {"body", {{"env", env}}}});
    auto r = create(c, exhausted(tarn::CCreateFailure));
    ASSERT_EQ(r.state, 2);
    if (k.waits) {
      EXPECT_EQ(r.failure.type, tarn::CCreateFailure);
      ASSERT_EQ(caught_->posts.size(), 1u);
      EXPECT_EQ(caught_->posts[0]["error_msg"], "Waiting for template update");
      EXPECT_THAT(record(), Not(HasSubstr("pull")));
    } else {
      // On to the pull, which the stand-in refuses.
      EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
      EXPECT_THAT(record(), HasSubstr(" pull " + c.base_image_));
    }
  }
}

TEST_F(CreateDriver, TargetWithoutGpuListFailsWithTheConversionMessage) {
  auto c = target();
  c.env_.clear();
  answer(c, {{"status", 200}, {"body", json::object()}});
  auto r = create(c, exhausted(tarn::CCreateFailure));
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.failure.type, tarn::CCreateFailure);
  ASSERT_EQ(caught_->posts.size(), 1u);
  EXPECT_THAT(caught_->posts[0]["error_msg"].get<std::string>(), HasSubstr("stoi"));
  EXPECT_THAT(record(), Not(HasSubstr("pull")));
}

TEST_F(CreateDriver, VmAnswersOtherThanZeroCreateNothing) {
  struct Case {
    int can;
    std::string message;
    bool deverify;
    std::string streamed;
  } cases[] = {
      {1, "Error: machine does not support VMs.", true, "Error: machine does not support VMs. \n"},
      {2, "Error: Unexpected configuration change; cannot assign GPUs to VMs.", true,
       "Error: Unexpected configuration change; cannot assign GPUs to VMs.\n"},
      {3,
       "Error: Machine incompatible with VMs after host change. Please destroy the instance and find a new machine.",
       true,
       "Error: Machine incompatible with VMs after host change. Please destroy the instance and find a new "
       "machine.\n"},
      {7, "", false, ""},
  };
  const std::map<std::string, std::string> conf{{"vm_runner_registry", "registry.example"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.can);
    caught_->posts.clear();
    ::unlink((cwd_.path() + "/record").c_str());
    auto c = target("registry.example/tarnix/kvm:2");
    answer(c, {{"status", 200}, {"body", json::object()}});
    auto r = create(c, exhausted(tarn::CCreateFailure), std::make_shared<GpuDouble>(k.can), conf);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.failure.type, tarn::CCreateFailure);
    ASSERT_EQ(caught_->posts.size(), 1u);
    EXPECT_EQ(caught_->posts[0]["error_msg"], k.message);
    EXPECT_EQ(caught_->posts[0]["should_vm_deverify"], k.deverify);
    EXPECT_THAT(caught_->of(c.name_), HasSubstr(k.streamed));
    EXPECT_EQ(record(), "docker inspect --type container " + c.name_ +
                            "\nsudo service lightdm stop\nsudo service gdm stop\n");
  }
  // No GPU layer: an empty message, nothing created.
  caught_->posts.clear();
  auto c = target("registry.example/tarnix/kvm:2");
  answer(c, {{"status", 200}, {"body", json::object()}});
  auto r = create(c, exhausted(tarn::CCreateFailure), nullptr, conf);
  EXPECT_EQ(r.state, 2);
  ASSERT_EQ(caught_->posts.size(), 1u);
  EXPECT_EQ(caught_->posts[0]["error_msg"], "");
  // The same reference is no runner under the built-in registry: a plain pull.
  ::unlink((cwd_.path() + "/record").c_str());
  r = create(c, {}, std::make_shared<GpuDouble>(0));
  EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
  EXPECT_THAT(record(), HasSubstr(" pull registry.example/tarnix/kvm:2"));
}

TEST(CreateSteps, CreateOfATakenNameIsTold) {
  const std::string conflict =
      "Error response from daemon: Conflict. The container name \"/C.5\" is already in use by container \"ab\".";
  EXPECT_TRUE(tarn::is_name_conflict(conflict));
  EXPECT_FALSE(tarn::is_name_conflict("Error response from daemon: No such image: x"));
  struct Case {
    tarn::ExecOut answer;
    bool taken;
  } cases[] = {{{1, "", conflict}, true}, {{125, "", "No such image: x"}, false}, {{0, "abc\n", ""}, false}};
  for (const auto& k : cases) {
    std::vector<std::string> seen;
    std::string streamed;
    auto run = tarn::run_create(
        "C.5", {"docker", "create", "x"},
        [&](const std::string& p, double) {
          streamed += p;
          return true;
        },
        [&](const std::vector<std::string>& argv) {
          seen = argv;
          return k.answer;
        });
    EXPECT_EQ(run.name_taken, k.taken) << k.answer.err;
    EXPECT_EQ(run.status, k.answer.status);
    EXPECT_EQ(streamed, k.answer.out + k.answer.err);
    EXPECT_EQ(seen, (std::vector<std::string>{"docker", "create", "x"}));
  }
}

// ------------------------------------------------------------ the real engine

class CreateDriverRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rig::available()) return;
    web_dir_ = new rig::TempDir("driver-rig-web");
    web_ = new standin::WebStandin(web_dir_->path);
    images_ = new rig::DockerGuard;
    image_ = rig::get("OSTRID_REGISTRY") + "/ostrid-test/create-" + std::to_string(rig::unique_instance_number()) +
             ":1";
    pushed_ = creat_test::push_image(*images_, image_,
                                     "FROM " + rig::get("OSTRID_TEST_IMAGE") + "\nCMD [\"sleep\", \"1000\"]\n", {},
                                     &why_);
  }
  static void TearDownTestSuite() {
    delete images_;
    delete web_;
    delete web_dir_;
  }
  void SetUp() override {
    REQUIRE_RIG();
    ASSERT_TRUE(pushed_) << why_;
    ASSERT_TRUE(cwd_.ok());
    web_->set_routes(json::object());
    web_->clear_requests();
    state_ = std::make_unique<ScopedEnv>("OSTRID_STATE_ROOT", cwd_.path());
    res_.cpus_ = rig::engine_cpus();
  }
  void TearDown() override { state_.reset(); }

  tarn::Container target() {
    tarn::Container c;
    c.name_ = guard_.instance_name();
    c.base_image_ = image_;
    c.image_runtype_ = "args";
    c.env_ = {{"NV_GPU", "0"}, {"SSH_PUBLIC_KEY", "ssh-ed25519 AAAA test@host"}};
    return c;
  }
  void answer_login(const tarn::Container& c, json env = json::object()) {
    web_->set_route("GET /api/v0/machines/get_instance_secrets/" + c.name_ + "/",
                    {{"status", 200}, {"body", {{"image_login", creat_test::rig_login()}, {"env", env}}}});
  }
  tarn::OstridCreate context(std::shared_ptr<tarn::Device_smi> gpu = std::make_shared<GpuDouble>(),
                             std::map<std::string, std::string> conf = {}) {
    return creat_test::make_context(caught_, std::move(gpu), cwd_.path(), std::move(conf));
  }
  json inspect(const std::string& name) {
    std::string out;
    if (rig::run({"docker", "inspect", "--type", "container", name}, &out) != 0) return json();
    return json::parse(out)[0];
  }
  std::string configs_left() {
    std::string out;
    rig::sh("ls -A " + cwd_.path() + "/configs 2>/dev/null", &out);
    return out;
  }

  rig::InTempDir cwd_{"driver-rig"};
  rig::DockerGuard guard_;
  std::shared_ptr<Caught> caught_ = std::make_shared<Caught>();
  tarn::Resources res_{1, 4ULL << 30, 2, nullptr, nullptr, 41000, 41099};
  std::unique_ptr<ScopedEnv> state_;
  static rig::TempDir* web_dir_;
  static standin::WebStandin* web_;
  static rig::DockerGuard* images_;
  static std::string image_, why_;
  static bool pushed_;
};
rig::TempDir* CreateDriverRig::web_dir_ = nullptr;
standin::WebStandin* CreateDriverRig::web_ = nullptr;
rig::DockerGuard* CreateDriverRig::images_ = nullptr;
std::string CreateDriverRig::image_, CreateDriverRig::why_;
bool CreateDriverRig::pushed_ = false;

TEST_F(CreateDriverRig, ArgsInstanceFromThePrivateRegistryWithAFetchedLogin) {
  auto c = target();
  // A volume of the instance's name is no instance.
  ASSERT_EQ(rig::run({"docker", "volume", "create", c.name_}), 0);
  struct Vol {
    std::string n;
    ~Vol() { rig::run({"docker", "volume", "rm", n}); }
  } vol{c.name_};
  answer_login(c, {{"FETCHED", "yes"}, {"NVIDIA_VISIBLE_DEVICES", "7"}});
  auto oc = context();
  auto r = oc.Create({}, c, res_, web_->base_url());
  ASSERT_EQ(r.state, 0) << caught_->of(c.name_);
  EXPECT_THAT(caught_->of(c.name_), HasSubstr("Successfully loaded " + image_));

  auto reqs = web_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/api/v0/machines/get_instance_secrets/" + c.name_ + "/");
  EXPECT_EQ(reqs[0]["body"], "{\"machine_api_key\":\"" + std::string(64, 'b') + "\"}");

  json j = inspect(c.name_);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["State"]["Status"], "created");
  auto env = j["Config"]["Env"];
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  const std::string n = c.name_.substr(2);
  for (const std::string& want : std::vector<std::string>{"TARN_DEVICE_IDXS=0", "NV_GPU=0", "TEST_GPU_ARGS=0", "FETCHED=yes",
                                 "CONTAINER_ID=" + n, "CONTAINER_LABEL=" + c.name_,
                                 "PUBLIC_KEY=ssh-ed25519 AAAA test@host",
                                 "CONTAINER_API_KEY=" + tarn::api_key_of("", c.name_)})
    EXPECT_TRUE(has(want)) << want << " in " << env.dump();
  for (const auto& e : env) EXPECT_THAT(e.get<std::string>(), Not(HasSubstr("NVIDIA_VISIBLE_DEVICES"))) << e;
  const auto share = tarn::host_share(1, res_.gpus_, res_.memory_);
  EXPECT_EQ(j["HostConfig"]["Memory"], static_cast<long long>(share.memory_mb) << 20);
  EXPECT_EQ(j["HostConfig"]["MemoryReservation"], static_cast<long long>(share.reservation_mb) << 20);
  EXPECT_EQ(j["Config"]["Cmd"], json::array({"sleep", "1000"}));
  EXPECT_EQ(configs_left(), "") << "the attempt's docker configuration stayed";

  // Once docker has it, the next attempt answers pending and runs nothing.
  web_->clear_requests();
  r = oc.Create({}, c, res_, web_->base_url());
  EXPECT_EQ(r.state, 1);
  EXPECT_TRUE(web_->requests().empty());
}

// One listing under the port lock serves the port draw and, with docker's
// record of the new instance, the copy access: the new instance is served at
// once (its own writable directory), and the next creation sharing its GPU
// does not draw its host port.
TEST_F(CreateDriverRig, NewInstanceIsServedAtOnceAndTheNextAvoidsItsPort) {
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINUbE38KuQTC0Rt1dA6HqIUc7jZC/L1kWLT9KPMWjwEQ a@h";
  // One usable host port: 41500 (the last two of a range are kept back).
  res_.port_first_ = 41500;
  res_.port_last_ = 41502;
  auto a = target();
  a.SSHpubkey_ = key;
  a.status_ = "running";
  a.env_["-p 22:22"] = "1";
  auto b = target();
  b.env_["-p 22:22"] = "1";
  std::vector<tarn::Container> targets{a, b};
  res_.targ_conts_ = &targets;
  // The daemon's state root holds these from its start.
  ASSERT_EQ(rig::sh("mkdir -p " + cwd_.path() + "/.ssh " + cwd_.path() + "/data"), 0);
  answer_login(a);
  answer_login(b);
  auto oc = context();

  ASSERT_EQ(oc.Create({}, a, res_, web_->base_url()).state, 0) << caught_->of(a.name_);
  json ja = inspect(a.name_);
  ASSERT_TRUE(ja.is_object());
  EXPECT_EQ(ja["HostConfig"]["PortBindings"]["22/tcp"][0]["HostPort"], "41500");
  // The key without its comment, which copy access does not carry.
  EXPECT_THAT(rig::read_file(cwd_.path() + "/.ssh/authorized_keys"), HasSubstr(key.substr(0, key.rfind(' ')) + "\n"));
  std::string confs;
  rig::sh("cat " + cwd_.path() + "/data/*_" + a.name_ + "_rsync.conf", &confs);
  EXPECT_THAT(confs, HasSubstr(ja["GraphDriver"]["Data"]["UpperDir"].get<std::string>()))
      << "the new instance's own directory is not served";

  // The diff that forked both knew neither: only the listing under the lock
  // shows the first one's port.
  ASSERT_EQ(oc.Create({}, b, res_, web_->base_url()).state, 0) << caught_->of(b.name_);
  json jb = inspect(b.name_);
  ASSERT_TRUE(jb.is_object());
  EXPECT_FALSE(jb["HostConfig"]["PortBindings"].dump().find("41500") != std::string::npos)
      << jb["HostConfig"]["PortBindings"].dump();
}

TEST_F(CreateDriverRig, FailuresLeaveNoContainerOfTheImage) {
  struct Case {
    const char* what;
    std::shared_ptr<tarn::Device_smi> gpu;
    std::map<std::string, std::string> env;
    int storage;
    std::string message;  // in the failure post
  } cases[] = {
      {"missing volume", std::make_shared<GpuDouble>(), {{"-v V.999999977:/data", "1"}}, 0,
       "Error: Requested volume does not exist: V.999999977"},
      {"no device arguments", std::make_shared<GpuDouble>(1, false), {}, 0, "Error: Internal error."},
      {"no GPU layer", nullptr, {}, 0, "Error: Internal error."},
      {"storage size on a root without XFS quota", std::make_shared<GpuDouble>(), {}, 5, "storage-opt"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    caught_->posts.clear();
    auto c = target();
    c.storage_size_ = k.storage;
    c.image_login_ = creat_test::rig_login();
    auto oc = context(k.gpu);
    auto env = c.env_;
    env.insert(k.env.begin(), k.env.end());
    env["TARN_DEVICE_IDXS"] = "0";
    auto r = oc.docker_create_simple(exhausted(tarn::CCreateFailure), c, res_, 0, env, 0.5, 2048, 1945, 2780, {0});
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.failure.type, tarn::CCreateFailure);
    ASSERT_EQ(caught_->posts.size(), 1u);
    EXPECT_THAT(caught_->posts[0]["error_msg"].get<std::string>(), HasSubstr(k.message));
    EXPECT_TRUE(creat_test::containers_of(image_).empty());
  }
  // skip_xfs creates without the storage option.
  auto c = target();
  c.storage_size_ = 5;
  c.image_login_ = creat_test::rig_login();
  auto env = c.env_;
  auto oc = context(std::make_shared<GpuDouble>(), {{"skip_xfs", ""}});
  auto r = oc.docker_create_simple({}, c, res_, 0, env, 0.5, 2048, 1945, 2780, {0});
  EXPECT_EQ(r.state, 0) << caught_->of(c.name_);
  EXPECT_EQ(creat_test::containers_of(image_), std::vector<std::string>{c.name_});
}

// Two attempts of one instance, as after a kill -9 of the daemon with its
// creation child orphaned: one attempt is killed after its pull while the
// port lock holds both, the other creates the one container; a third
// attempt answers pending and removes what the killed one left.
TEST_F(CreateDriverRig, KilledAttemptLeavesOneContainerAndTheNextCleansUp) {
  auto c = target();
  answer_login(c);
  const std::string dir = cwd_.path();
  struct Child {
    pid_t pid = -1;
    int result_fd = -1;
    std::string stream_file;
  };
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<Child> kids(2);
  for (size_t i = 0; i < kids.size(); ++i) {
    int res[2];
    ASSERT_EQ(::pipe(res), 0);
    kids[i].stream_file = dir + "/stream-" + std::to_string(i);
    const std::string file = kids[i].stream_file;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(res[0]);
      ::close(go[1]);
      char b;
      if (::read(go[0], &b, 1) != 1) ::_exit(3);
      tarn::OstridCreate oc(
          {}, std::string(64, 'b'), std::make_shared<GpuDouble>(),
          [file](std::string) {
            return tarn::stream_f([file](const std::string& s, double) {
              std::ofstream(file, std::ios::app) << s;
              return true;
            });
          },
          [](std::string, const json&, std::string) { return true; }, dir);
      tarn::ContainerResult r = oc.Create({}, c, res_, web_->base_url());
      (void)!::write(res[1], &r, sizeof r);
      ::_exit(0);
    }
    ::close(res[1]);
    kids[i].pid = pid;
    kids[i].result_fd = res[0];
  }
  ::close(go[0]);
  // Taken after the forks: an inherited lock would be the children's too.
  auto lock = std::make_unique<tarn::FileLock>(dir + "/host_ports.lock", std::chrono::seconds(5));
  ASSERT_TRUE(lock->held());
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);
  auto pulled = [&](const Child& k) {
    return rig::read_file(k.stream_file).find("Status:") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!(pulled(kids[0]) && pulled(kids[1])) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(pulled(kids[0]) && pulled(kids[1])) << rig::read_file(kids[0].stream_file) << "\n"
                                                  << rig::read_file(kids[1].stream_file);
  ::kill(kids[0].pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(kids[0].pid, &st, 0), kids[0].pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_THAT(configs_left(), HasSubstr(c.name_ + "-" + std::to_string(kids[0].pid) + "-"))
      << "the killed attempt should have left its directory";
  lock.reset();

  tarn::ContainerResult survivor{};
  survivor.state = -1;
  ASSERT_EQ(::read(kids[1].result_fd, &survivor, sizeof survivor), static_cast<ssize_t>(sizeof survivor));
  ASSERT_EQ(::waitpid(kids[1].pid, &st, 0), kids[1].pid);
  EXPECT_EQ(survivor.state, 0) << rig::read_file(kids[1].stream_file);
  EXPECT_EQ(creat_test::containers_of(image_), std::vector<std::string>{c.name_}) << "one container, no other";
  ::close(kids[0].result_fd);
  ::close(kids[1].result_fd);

  auto oc = context();
  auto r = oc.Create({}, c, res_, web_->base_url());
  EXPECT_EQ(r.state, 1);
  EXPECT_EQ(configs_left(), "");
}

}  // namespace
