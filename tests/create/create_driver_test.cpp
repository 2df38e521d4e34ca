// The creation driver: what it refuses before anything runs, the existence
// check, the secrets, the template gate, the GPU list, the VM answers, the
// environment values that reach only the create's own environment, and a
// timed-out creation ended with every program it started (through recording
// stand-ins of docker and sudo first on the PATH), and on the rig's engine
// and registry: an args instance created with a fetched login and every
// environment value in place, failures that leave no container, and two
// attempts of one instance racing while one of them is killed.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "create/Create_plan.h"
#include "create/create_args.h"
#include "create/create_steps.h"
#include "create/ports.h"
#include "foundation/proc_stat.h"
#include "foundation/strutil.h"
#include "instances/lifecycle.h"
#include "sync/ContainerAsyncMgr.h"
#include "tests/create/create_support.h"
#include "tests/support/creators.h"
#include "tests/support/ignore_sigchld.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"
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
  // (Its creation label tells whether a killed creation left it half made.)
  EXPECT_EQ(record(), "docker inspect --type container " + c.name_ + "\ndocker container inspect " + c.name_ + "\n");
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

// A GPU list that names a GPU twice, or one the host (of two GPUs) does not
// have, fails every kind of creation with its reason before anything is
// pulled: one instance never gets a GPU twice, nor the share of the host
// that counting it twice would give.
TEST_F(CreateDriver, GpuListWithRepeatedOrUnknownIndexIsRefused) {
  struct Kind {
    std::string image, runtype;
  } kinds[] = {{"registry.example/a/b:1", "args"},
               {"registry.example/a/b:1", "ssh"},
               {"registry.example/tarnix/kvm:2", "ssh"}};
  struct Case {
    std::string key, list, message;
  } cases[] = {
      {"NV_GPU", "0,1,0", "Error: GPU index 0 is named twice in the GPU list"},
      {"NVIDIA_VISIBLE_DEVICES", "1,1", "Error: GPU index 1 is named twice in the GPU list"},
      {"NV_GPU", "0,2", "Error: GPU index 2 is not on this host (2 GPUs)"},
      {"NV_GPU", "-1", "Error: GPU index -1 is not on this host (2 GPUs)"},
  };
  const std::map<std::string, std::string> conf{{"vm_runner_registry", "registry.example"}};
  for (const auto& kind : kinds) {
    for (const auto& k : cases) {
      SCOPED_TRACE(kind.image + " " + kind.runtype + " " + k.key + "=" + k.list);
      caught_->posts.clear();
      ::unlink((cwd_.path() + "/record").c_str());
      auto c = target(kind.image, kind.runtype);
      c.env_ = {{k.key, k.list}};
      answer(c, {{"status", 200}, {"body", json::object()}});
      auto r = create(c, exhausted(tarn::CCreateFailure), std::make_shared<GpuDouble>(0), conf);
      EXPECT_EQ(r.state, 2);
      EXPECT_EQ(r.failure.type, tarn::CCreateFailure);
      ASSERT_EQ(caught_->posts.size(), 1u);
      EXPECT_EQ(caught_->posts[0]["error_msg"], k.message);
      EXPECT_EQ(record(), "docker inspect --type container " + c.name_ + "\n") << "went on past the GPU list";
    }
  }
  // A list of distinct host GPUs goes on to the pull.
  ::unlink((cwd_.path() + "/record").c_str());
  auto c = target();
  c.env_ = {{"NV_GPU", "1,0"}};
  answer(c, {{"status", 200}, {"body", json::object()}});
  EXPECT_EQ(create(c, {}, std::make_shared<GpuDouble>(0), conf).failure.type, tarn::CBuildFailure);
  EXPECT_THAT(record(), HasSubstr(" pull " + c.base_image_));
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
        "C.5", tarn::DockerCall{{"docker", "create", "x"}, {}, ""},
        [&](const std::string& p, double) {
          streamed += p;
          return true;
        },
        [&](const tarn::DockerCall& call) {
          seen = call.argv;
          return k.answer;
        });
    EXPECT_EQ(run.name_taken, k.taken) << k.answer.err;
    EXPECT_EQ(run.status, k.answer.status);
    EXPECT_EQ(streamed, k.answer.out + k.answer.err);
    EXPECT_EQ(seen, (std::vector<std::string>{"docker", "create", "x"}));
  }
}

// A docker stand-in that keeps, per call, its arguments, the environment it
// was started with (its own /proc entry, byte for byte) and, for a create,
// its standard input; it answers like an engine that has no such instance
// and one image.
const char* kRecordingDocker = R"(#!/bin/sh
d=$(mktemp -d "$FAKE_CALLS/call.XXXXXX") || exit 99
printf '%s\0' "$@" > "$d/argv"
cat /proc/$$/environ > "$d/environ"
cmd=$1
case "$cmd" in --config=*) cmd=$2 ;; esac
case "$cmd" in
  inspect) echo "Error: No such container: $5" >&2; exit 1 ;;
  image) echo '{"id":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","digests":[]}'; exit 0 ;;
  create) cat > "$d/stdin"; echo 0123456789ab; exit 0 ;;
  login) cat > /dev/null; exit 0 ;;
esac
exit 0
)";

// The NUL-ended strings of an argument or environment block.
std::vector<std::string> nul_split(const std::string& bytes) {
  auto out = split(bytes, '\0');
  out.pop_back();  // the piece after the last NUL
  return out;
}

// The directories of the recording stand-in's calls under `calls`.
std::vector<std::string> recorded_calls(const std::string& calls) {
  std::vector<std::string> dirs;
  if (DIR* d = ::opendir(calls.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') dirs.push_back(calls + "/" + e->d_name);
    ::closedir(d);
  }
  return dirs;
}

std::vector<std::string> environment_now() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

TEST_F(CreateDriver, EnvironmentValuesReachOnlyTheCreatesOwnEnvironment) {
  const std::string calls = cwd_.path() + "/calls";
  ASSERT_EQ(::mkdir(calls.c_str(), 0755), 0);
  rig::write_file(cwd_.path() + "/bin/docker", kRecordingDocker);
  ScopedEnv calls_env("FAKE_CALLS", calls);
  auto c = target();
  c.SSHpubkey_ = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDx owner@host";
  c.env_["OWN_SECRET"] = "own-s3cret-value";
  const std::string token = "hf_t0ken-value\nits second line";
  const std::string password = "pw-s3cret-value";
  answer(c, {{"status", 200},
             {"body",
              {{"image_login", "-u someone -p " + password + " registry.example"},
               {"env", {{"HF_TOKEN", token}, {"DOCKER_HOST", "tcp://127.0.0.1:9"}}}}}});
  const std::string api_key = tarn::api_key_of(c.SSHpubkey_, c.name_);
  const std::vector<std::string> secrets{"hf_t0ken-value", "its second line", api_key, "own-s3cret-value", password,
                                         "tcp://127.0.0.1:9"};

  const auto env_before = environment_now();
  auto r = create(c);
  ASSERT_EQ(r.state, 0) << caught_->of(c.name_);
  EXPECT_EQ(environment_now(), env_before) << "the daemon's own environment changed";

  int creates = 0;
  const auto dirs = recorded_calls(calls);
  EXPECT_GE(dirs.size(), 4u) << "inspect, login, pull and create at least";
  for (const auto& dir : dirs) {
    const auto argv = nul_split(rig::read_file(dir + "/argv"));
    const auto env = nul_split(rig::read_file(dir + "/environ"));
    std::string line;
    for (const auto& a : argv) line += a + " ";
    SCOPED_TRACE(line);
    for (const auto& secret : secrets)
      for (const auto& a : argv) EXPECT_EQ(a.find(secret), std::string::npos) << "a secret on the command line";
    auto has_env = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
    const bool is_create = std::find(argv.begin(), argv.end(), "create") != argv.end();
    if (!is_create) {
      for (const auto& secret : secrets)
        for (const auto& e : env) EXPECT_EQ(e.find(secret), std::string::npos) << "a value in another call's environment";
      continue;
    }
    ++creates;
    EXPECT_TRUE(has_env("HF_TOKEN=" + token));
    EXPECT_TRUE(has_env("CONTAINER_API_KEY=" + api_key));
    EXPECT_TRUE(has_env("OWN_SECRET=own-s3cret-value"));
    EXPECT_TRUE(has_env("TARN_DEVICE_IDXS=0"));
    // A name docker itself reads never steers it: the value comes on its input.
    EXPECT_FALSE(has_env("DOCKER_HOST=tcp://127.0.0.1:9"));
    EXPECT_EQ(rig::read_file(dir + "/stdin"), "DOCKER_HOST=tcp://127.0.0.1:9\n");
    EXPECT_NE(line.find("--env HF_TOKEN --env OWN_SECRET "), std::string::npos);
    EXPECT_NE(line.find("--env-file /dev/stdin "), std::string::npos);
  }
  EXPECT_EQ(creates, 1);
}

// A VM runner through the whole creation: the runner's entry program gets,
// after the image, the names the runner container's own environment took
// and nothing else, whichever way a renter's names came (the target or the
// fetched secrets), and TARN_DEVICE_IDXS once, from the GPU list. The
// request keys of the volume, network and host name it attaches reach both:
// the container's as "--env NAME" with the value in docker's environment,
// the runner's as "--env NAME=VALUE".
TEST_F(CreateDriver, VmRunnerGetsOnlyTheEnvironmentTheContainerTook) {
  const std::string calls = cwd_.path() + "/calls";
  ASSERT_EQ(::mkdir(calls.c_str(), 0755), 0);
  rig::write_file(cwd_.path() + "/bin/docker", kRecordingDocker);
  ScopedEnv calls_env("FAKE_CALLS", calls);
  auto c = target("registry.example/tarnix/kvm:2", "ssh");
  c.env_ = {{"NV_GPU", "1"},
            {"TARN_DEVICE_IDXS", "0,1"},
            {"TARN_DEVICE_IDXS=0,1,2", "x"},
            {"A\nTARN_DEVICE_IDXS", "0,1,2"},
            {"--drive=file=/dev/sda,type=raw", "x"},
            {"-v V.1:/data:ro", "1"},
            {"-v V.2:/data", "1"},
            {"-n u-1-x", ""},
            {"-h", "box-1"},
            {"KEPT", "k"}};
  answer(c, {{"status", 200},
             {"body", {{"env", {{"--cdrom", "/dev/sr0"}, {"FETCHED", "f"}, {"TARN_DEVICE_IDXS=3", "y"}}}}}});
  const std::vector<std::string> refused{"TARN_DEVICE_IDXS=0,1,2", "A\nTARN_DEVICE_IDXS", "--drive=file=/dev/sda",
                                         "-v V.1:/data", "--cdrom", "TARN_DEVICE_IDXS=3"};
  const std::map<std::string, std::string> requests{{"-v V.2:/data", "1"}, {"-n u-1-x", ""}, {"-h", "box-1"}};
  const std::map<std::string, std::string> conf{{"vm_runner_registry", "registry.example"}};
  auto r = create(c, {}, std::make_shared<GpuDouble>(0), conf);
  ASSERT_EQ(r.state, 0) << caught_->of(c.name_);

  std::vector<std::string> argv, environ_of_create;
  std::string input;
  for (const auto& dir : recorded_calls(calls)) {
    auto a = nul_split(rig::read_file(dir + "/argv"));
    if (!a.empty() && a[0] == "create") {  // the arguments after "docker"
      argv = a;
      input = rig::read_file(dir + "/stdin");
      environ_of_create = nul_split(rig::read_file(dir + "/environ"));
    }
  }
  ASSERT_FALSE(argv.empty()) << "no create";
  const auto image = std::find(argv.begin(), argv.end(), "sha256:" + std::string(64, 'a'));
  ASSERT_NE(image, argv.end());
  // The container's names: "--env NAME" before the image and its env file.
  std::set<std::string> container, runner;
  for (auto it = argv.begin(); it != image; ++it)
    if (*it == "--env" && it + 1 != image && it[1].find('=') == std::string::npos) container.insert(*++it);
  for (const auto& line : split(input, '\n'))
    if (!line.empty()) container.insert(line.substr(0, line.find('=')));
  std::vector<std::string> device_idxs;
  for (auto it = image; it != argv.end(); ++it) {
    if (*it != "--env" || it + 1 == argv.end()) continue;
    const std::string& entry = *++it;
    runner.insert(entry.substr(0, entry.find('=')));
    if (entry.find("TARN_DEVICE_IDXS") != std::string::npos) device_idxs.push_back(entry);
  }
  EXPECT_EQ(runner, container);
  EXPECT_EQ(device_idxs, std::vector<std::string>{"TARN_DEVICE_IDXS=1"});
  for (const char* kept : {"KEPT", "FETCHED", "NV_GPU", "CONTAINER_API_KEY"}) EXPECT_EQ(runner.count(kept), 1u) << kept;
  for (const auto& name : refused)
    for (const auto& a : argv) EXPECT_EQ(a.find(name), std::string::npos) << "argument " << a;
  for (const auto& [name, value] : requests) {
    EXPECT_EQ(container.count(name), 1u) << name;
    EXPECT_NE(std::find(image, argv.end(), name + "=" + value), argv.end()) << "the runner's " << name;
    EXPECT_EQ(std::find(argv.begin(), image, name + "=" + value), image) << "a value on docker's command line";
    EXPECT_NE(std::find(environ_of_create.begin(), environ_of_create.end(), name + "=" + value),
              environ_of_create.end())
        << "docker's environment lacks " << name;
  }
}

// Processes started with `marker` in their environment (the docker stand-ins
// of the test and whatever they start), other than this one.
std::vector<pid_t> marked(const std::string& marker) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 1 || p == ::getpid()) continue;
    auto stat = tarn::read_proc_stat(p);
    if (!stat || stat->state == 'Z') continue;
    for (const auto& entry : nul_split(rig::read_file("/proc/" + std::to_string(p) + "/environ")))
      if (entry == "OSTRID_TEST_HANG=" + marker) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

bool await_true(const std::function<bool()>& done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A pull that never ends: the first attempt's stand-in waits on a program of
// its own. At the creation's time-out the manager starts the next attempt and
// ends the first with everything it started; the next attempt's pull fails.
TEST_F(CreateDriver, TimedOutCreationEndsEveryProgramItStarted) {
  rig::write_file(cwd_.path() + "/bin/docker", R"(#!/bin/sh
cmd=$1
case "$cmd" in --config=*) cmd=$2 ;; esac
case "$cmd" in
  inspect) echo "Error: No such container: $5" >&2; exit 1 ;;
  pull) if mkdir "$HANG_ONCE" 2>/dev/null; then sleep 100000 & wait; fi
        echo "pull refused" >&2; exit 1 ;;
esac
exit 0
)");
  const std::string marker = std::to_string(rig::unique_instance_number());
  ScopedEnv once("HANG_ONCE", cwd_.path() + "/hung");
  ScopedEnv mark("OSTRID_TEST_HANG", marker);
  rig::IgnoreSigchld sigchld;
  rig::TestClock clock(2e9);
  auto c = target();
  answer(c, {{"status", 200}, {"body", json::object()}});
  auto oc = creat_test::make_context(caught_, std::make_shared<GpuDouble>(), cwd_.path());
  tarn::ContainerAsyncMgr mgr;
  tarn::Task task;
  task.name_ = c.name_;
  task.cmd_ = tarn::Command::Create;
  task.step_ = [&](tarn::ContainerResult prev) { return oc.Create(prev, c, res_, web_->base_url()); };
  auto child = [&] {
    auto& h = std::get<tarn::ContainerAsyncPtr>(mgr.m_.at({c.name_, tarn::Command::Create})->outcome_);
    return h->pid;
  };

  ASSERT_EQ(mgr.create_task(task).status, tarn::TaskCreateStatus::CREATED);
  const pid_t first = child();
  // The hanging pull: the stand-in and the program it waits on (the other
  // programs of the creation come and go).
  std::vector<pid_t> hung;
  auto hanging = [&] {
    hung.clear();
    for (pid_t p : marked(marker)) {
      const std::string cmd = rig::read_file("/proc/" + std::to_string(p) + "/cmdline");
      if (cmd.find(std::string("pull") + '\0') != std::string::npos || cmd.rfind("sleep", 0) == 0) hung.push_back(p);
    }
    return hung.size() == 2;
  };
  ASSERT_TRUE(await_true(hanging)) << "the pull did not start";

  clock.advance(tarn::command_timeout(tarn::Command::Create) - 1);
  EXPECT_EQ(mgr.create_task(task).status, tarn::TaskCreateStatus::BLOCKED_RUNNING);
  for (pid_t p : hung) EXPECT_EQ(::kill(p, 0), 0) << "ended before its time-out";

  clock.advance(2);
  EXPECT_EQ(mgr.create_task(task).status, tarn::TaskCreateStatus::CREATED);
  const pid_t second = child();
  EXPECT_NE(second, first);
  EXPECT_TRUE(await_true([&] { return marked(marker).empty(); })) << "a program of the creation is left";
  EXPECT_TRUE(await_true([&] { return ::kill(first, 0) != 0; })) << "the timed-out creation is left";
  // The next attempt runs to its end (its pull is refused) and hands over
  // its result.
  const auto second_handle = std::get<tarn::ContainerAsyncPtr>(mgr.m_.at({c.name_, tarn::Command::Create})->outcome_);
  EXPECT_TRUE(await_true([&] {
    pollfd p{second_handle->fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  ::kill(second, SIGKILL);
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
  // A multi-line value, and names the docker program itself reads: they
  // must reach the container without steering the docker call.
  answer_login(c, {{"FETCHED", "yes"},
                   {"NVIDIA_VISIBLE_DEVICES", "7"},
                   {"MULTI_LINE", "first line\nsecond line\n"},
                   {"DOCKER_HOST", "tcp://127.0.0.1:9"},
                   {"LD_LIBRARY_PATH", "/opt/nowhere/lib"}});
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
                                 "MULTI_LINE=first line\nsecond line\n", "DOCKER_HOST=tcp://127.0.0.1:9",
                                 "LD_LIBRARY_PATH=/opt/nowhere/lib",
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

// One listing under the port lock serves the port draw: the next creation
// sharing the new instance's GPU does not draw its host port, and with none
// left for the port it needs, it fails instead of being created without it.
// The copy access is left to the daemon, which rewrites it from its newest
// lists: the child has the list it was forked with, where a key the renter
// has removed since would still be.
TEST_F(CreateDriverRig, TheNextAvoidsTheNewInstancesPortAndCopyAccessIsLeftAlone) {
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
  // The daemon's state root holds these from its start; the keys file as the
  // daemon last wrote it, from a list without the key.
  ASSERT_EQ(rig::sh("mkdir -p " + cwd_.path() + "/.ssh " + cwd_.path() + "/data"), 0);
  const std::string keys = cwd_.path() + "/.ssh/authorized_keys";
  rig::write_file(keys, "");
  answer_login(a);
  answer_login(b);
  auto oc = context();

  ASSERT_EQ(oc.Create({}, a, res_, web_->base_url()).state, 0) << caught_->of(a.name_);
  json ja = inspect(a.name_);
  ASSERT_TRUE(ja.is_object());
  EXPECT_EQ(ja["HostConfig"]["PortBindings"]["22/tcp"][0]["HostPort"], "41500");
  EXPECT_EQ(rig::read_file(keys), "") << "the creation rewrote the copy access from the list it was forked with";
  std::string confs;
  rig::sh("ls " + cwd_.path() + "/data", &confs);
  EXPECT_THAT(confs, Not(HasSubstr("_rsync.conf")));

  // The diff that forked both knew neither: only the listing under the lock
  // shows the first one's port.
  auto rb = oc.Create(exhausted(tarn::CCreateFailure), b, res_, web_->base_url());
  EXPECT_EQ(rb.state, 2);
  ASSERT_EQ(caught_->posts.size(), 1u);
  EXPECT_EQ(caught_->posts[0]["error_msg"], "Error: no free host port for 22/tcp");
  EXPECT_TRUE(inspect(b.name_).is_null()) << "created without its port";
}

// An image that declares 2,000 ports publishes the lowest max_image_ports
// of them from a range of 38: the next instance still gets its image's
// port and one asking for port 22 gets it, and one asking for more ports
// than are left fails with the reason and is not created.
TEST_F(CreateDriverRig, AnImageOfManyPortsLeavesTheNextInstancesTheirPorts) {
  const std::string base =
      rig::get("OSTRID_REGISTRY") + "/ostrid-test/ports-" + std::to_string(rig::unique_instance_number());
  const std::string many = base + "-many:1", web = base + "-web:1";
  const std::string from = "FROM " + rig::get("OSTRID_TEST_IMAGE") + "\nCMD [\"sleep\", \"1000\"]\n";
  std::string why;
  ASSERT_TRUE(creat_test::push_image(guard_, many, from + "EXPOSE 1-2000\n", {}, &why)) << why;
  ASSERT_TRUE(creat_test::push_image(guard_, web, from + "EXPOSE 8080\n", {}, &why)) << why;
  res_.port_first_ = 41600;
  res_.port_last_ = 41639;
  auto a = target();
  a.base_image_ = many;
  auto b = target();
  b.base_image_ = web;
  auto d = target();
  d.env_["-p 22:22"] = "1";
  auto e = target();
  for (int p = 1; p <= 8; ++p) e.env_["-p " + std::to_string(9000 + p) + ":" + std::to_string(9000 + p)] = "1";
  std::vector<tarn::Container> targets{a, b, d, e};
  for (auto& t : targets) {
    t.status_ = "running";
    answer_login(t);
  }
  res_.targ_conts_ = &targets;
  auto oc = context();

  std::set<std::string> taken;
  auto bound = [&](const std::string& name) {
    json j = inspect(name);
    std::map<std::string, std::string> ports;
    if (!j.is_object()) return ports;
    for (const auto& [key, binds] : j["HostConfig"]["PortBindings"].items()) {
      const std::string host = binds[0]["HostPort"];
      EXPECT_TRUE(host >= "41600" && host <= "41637") << key << " on " << host;
      EXPECT_TRUE(taken.insert(host).second) << host << " twice";
      ports[key] = host;
    }
    return ports;
  };
  ASSERT_EQ(oc.Create({}, a, res_, web_->base_url()).state, 0) << caught_->of(a.name_);
  auto pa = bound(a.name_);
  EXPECT_EQ(pa.size(), 32u);
  EXPECT_TRUE(pa.count("1/tcp") && pa.count("32/tcp") && !pa.count("33/tcp"));

  ASSERT_EQ(oc.Create({}, b, res_, web_->base_url()).state, 0) << caught_->of(b.name_);
  EXPECT_EQ(bound(b.name_).count("8080/tcp"), 1u) << "the next instance lost its image's port";
  ASSERT_EQ(oc.Create({}, d, res_, web_->base_url()).state, 0) << caught_->of(d.name_);
  EXPECT_EQ(bound(d.name_).count("22/tcp"), 1u);

  // Four ports are left for eight needed ones.
  auto re = oc.Create(exhausted(tarn::CCreateFailure), e, res_, web_->base_url());
  EXPECT_EQ(re.state, 2);
  ASSERT_EQ(caught_->posts.size(), 1u);
  EXPECT_EQ(caught_->posts[0]["error_msg"], "Error: no free host port for 9005/tcp, 9006/tcp, 9007/tcp, 9008/tcp");
  EXPECT_TRUE(inspect(e.name_).is_null()) << "created without its ports";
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
  std::vector<std::unique_ptr<creat_test::ForkedCreation>> kids;
  for (int i = 0; i < 2; ++i) {
    kids.push_back(std::make_unique<creat_test::ForkedCreation>(c, res_, web_->base_url(), dir,
                                                                dir + "/stream-" + std::to_string(i)));
    ASSERT_TRUE(kids.back()->started());
  }
  // Taken after the forks: an inherited lock would be the children's too.
  auto lock = std::make_unique<tarn::FileLock>(dir + "/host_ports.lock", std::chrono::seconds(5));
  ASSERT_TRUE(lock->held());
  for (auto& k : kids) ASSERT_TRUE(k->go());
  auto pulled = [&](const creat_test::ForkedCreation& k) {
    return k.streamed().find("Status:") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!(pulled(*kids[0]) && pulled(*kids[1])) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(pulled(*kids[0]) && pulled(*kids[1])) << kids[0]->streamed() << "\n" << kids[1]->streamed();
  const pid_t killed = kids[0]->pid;
  ::kill(killed, SIGKILL);
  EXPECT_FALSE(kids[0]->result()) << "a killed attempt gave a result";
  EXPECT_THAT(configs_left(), HasSubstr(c.name_ + "-" + std::to_string(killed) + "-"))
      << "the killed attempt should have left its directory";
  lock.reset();

  auto survivor = kids[1]->result();
  ASSERT_TRUE(survivor);
  EXPECT_EQ(survivor->state, 0) << kids[1]->streamed();
  EXPECT_EQ(creat_test::containers_of(image_), std::vector<std::string>{c.name_}) << "one container, no other";

  auto oc = context();
  auto r = oc.Create({}, c, res_, web_->base_url());
  EXPECT_EQ(r.state, 1);
  EXPECT_EQ(configs_left(), "");
}

// A creation killed between its docker create and its copy of /.launch (at
// its time-out, with its instance, or as an earlier run's creation that this
// run ended) left a container whose entry point waits for ever: the next
// attempt removes it and makes the instance whole. A container whose
// creation still runs, that has its /.launch, or whose creation label is
// none of a creation's (none at all, or the renter's image's own) is left as
// it is.
TEST_F(CreateDriverRig, AContainerAKilledCreationLeftHalfMadeIsMadeAgain) {
  ASSERT_FALSE(tarn::boot_id().empty());
  const std::string gone = rig::ended_creator_value();
  // What the half-made containers were made of (the creation makes them
  // again from the target's image), and a renter's image naming a creation
  // that has gone in its own label.
  const std::string local = rig::get("OSTRID_TEST_IMAGE");
  const std::string labelled = "ostrid-test/labelled-" + std::to_string(rig::unique_instance_number()) + ":1";
  guard_.image(labelled);
  ASSERT_EQ(rig::sh("printf 'FROM " + local + "\\nLABEL ostrid.creation=" + gone + "\\n' | docker build -q -t " +
                    labelled + " - >/dev/null 2>&1"),
            0);

  struct Row {
    const char* what;
    std::string label;  // "" for none
    bool launch;
    std::string image;
    bool remade;
  };
  const std::vector<Row> rows = {
      {"its creation has ended", gone, false, local, true},
      {"its creation ran in another boot", rig::creator_value(::getpid(), rig::other_boot_id()), false, local, true},
      {"its creation still runs", rig::creator_value(::getpid()), false, local, false},
      {"it has its /.launch", gone, true, local, false},
      {"it has no creation label", "", false, local, false},
      {"the label is the image's", "", false, labelled, false},
  };
  const std::string launch = cwd_.path() + "/launch";
  rig::write_file(launch, "echo launched\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto c = target();
    answer_login(c);
    std::vector<std::string> create = {"docker", "create", "--name", c.name_};
    if (!row.label.empty()) create.insert(create.end(), {"--label", "ostrid.creation=" + row.label});
    create.push_back(row.image);
    ASSERT_EQ(rig::run(create), 0);
    if (row.launch) {
      ASSERT_EQ(rig::run({"docker", "cp", launch, c.name_ + ":/.launch"}), 0);
    }
    const std::string before = inspect(c.name_).value("Id", "");
    ASSERT_FALSE(before.empty());

    auto oc = context();
    auto r = oc.Create({}, c, res_, web_->base_url());
    const json after = inspect(c.name_);
    ASSERT_TRUE(after.is_object()) << "no instance left";
    if (row.remade) {
      EXPECT_EQ(r.state, 0) << caught_->of(c.name_);
      EXPECT_NE(after.value("Id", ""), before) << "the half-made container stayed";
      EXPECT_NE(rig::run({"docker", "inspect", "--type", "container", before}), 0);
      EXPECT_EQ(after["Config"]["Cmd"], json::array({"sleep", "1000"}));
    } else {
      EXPECT_EQ(r.state, 1);
      EXPECT_EQ(after.value("Id", ""), before) << "a container that was no leftover was made again";
    }
  }
}

// Two instances of one list naming one empty directory under the mount
// root, created side by side in forked children as the command manager runs
// them: one binds it, the other is created without it.
TEST_F(CreateDriverRig, TwoCreationsNamingOneDirectoryBindItOnce) {
  const std::string shared = cwd_.path() + "/data/mnt/shared";
  ASSERT_EQ(rig::sh("mkdir -p " + shared), 0);
  std::vector<std::unique_ptr<creat_test::ForkedCreation>> kids;
  std::vector<tarn::Container> cs;
  for (int i = 0; i < 2; ++i) {
    cs.push_back(target());
    cs.back().env_["-v " + shared + ":/s"] = "1";
    answer_login(cs.back());
  }
  for (int i = 0; i < 2; ++i) {
    kids.push_back(std::make_unique<creat_test::ForkedCreation>(cs[i], res_, web_->base_url(), cwd_.path(),
                                                                cwd_.path() + "/stream-" + std::to_string(i)));
    ASSERT_TRUE(kids.back()->started());
  }
  for (auto& k : kids) ASSERT_TRUE(k->go());
  int binds = 0;
  for (int i = 0; i < 2; ++i) {
    auto r = kids[i]->result();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, 0) << kids[i]->streamed();
    json j = inspect(cs[i].name_);
    ASSERT_TRUE(j.is_object());
    for (const auto& m : j["Mounts"]) binds += m["Source"] == shared;
  }
  EXPECT_EQ(binds, 1) << "instances binding " << shared;
}

// An image that declares a volume, created with a size on an engine whose
// volumes cannot share the writable layer's project quota (this one's data
// root is not XFS with project quota): refused with the reason before docker
// creates anything. Without a size, or with size limits turned off, it is
// created as before, with its anonymous volume. (The setup-layer variant
// makes the same check on its derived image; its build takes most of a
// minute here.)
TEST_F(CreateDriverRig, ImageVolumesWithASizeNeedAProjectQuota) {
  const std::string vol =
      rig::get("OSTRID_REGISTRY") + "/ostrid-test/volume-" + std::to_string(rig::unique_instance_number()) + ":1";
  std::string why;
  ASSERT_TRUE(creat_test::push_image(guard_, vol,
                                     "FROM " + rig::get("OSTRID_TEST_IMAGE") +
                                         "\nVOLUME /data\nCMD [\"sleep\", \"1000\"]\n",
                                     {}, &why))
      << why;
  const std::string refusal =
      "Error: the image declares volumes (/data) that cannot be held to the instance's size of 5 GB on this host: ";
  struct Case {
    const char* what;
    int storage;
    std::map<std::string, std::string> conf;
    bool created;
  } cases[] = {
      {"size", 5, {}, false},
      {"no size", 0, {}, true},
      {"size limits off", 5, {{"skip_xfs", ""}}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    caught_->posts.clear();
    auto c = target();
    c.base_image_ = vol;
    c.storage_size_ = k.storage;
    c.image_login_ = creat_test::rig_login();
    auto oc = context(std::make_shared<GpuDouble>(), k.conf);
    auto env = c.env_;
    env["TARN_DEVICE_IDXS"] = "0";
    auto r = oc.docker_create_simple(exhausted(tarn::CCreateFailure), c, res_, 0, env, 0.5, 2048, 1945, 2780, {0});
    json j = inspect(c.name_);
    if (!k.created) {
      EXPECT_EQ(r.state, 2);
      EXPECT_EQ(r.failure.type, tarn::CCreateFailure);
      ASSERT_EQ(caught_->posts.size(), 1u);
      EXPECT_THAT(caught_->posts[0]["error_msg"].get<std::string>(), HasSubstr(refusal));
      EXPECT_THAT(caught_->of(c.name_), HasSubstr(refusal));
      EXPECT_TRUE(j.is_null()) << "created";
      continue;
    }
    EXPECT_EQ(r.state, 0) << caught_->of(c.name_);
    ASSERT_TRUE(j.is_object());
    bool volume = false;
    for (const auto& m : j["Mounts"]) volume |= m["Type"] == "volume" && m["Destination"] == "/data";
    EXPECT_TRUE(volume) << j["Mounts"].dump();
  }
}

}  // namespace
