// The creation driver: what it refuses before anything runs, the existence
// check, the secrets, the template gate, the GPU list, the VM answers, the
// environment values that reach only the create's own environment, and a
// timed-out creation ended with every program it started (through recording
// stand-ins of docker and sudo first on the PATH).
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
using creat_test::exhausted;
using creat_test::GpuDouble;
using creat_test::ScopedEnv;
using nlohmann::json;

// Records each call as "docker" plus its arguments, one line per call, in $FAKE_RECORD. Only
// inspect is answered, and FAKE_ENGINE picks the answer: "exists" prints one empty object and
// succeeds, "missing" reports no such container, and any other mode reports an unreachable daemon.
// Every other command, pull included, is refused with status 1, so a creation that gets as far as
// the pull ends in a build failure.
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

// Records each call and always succeeds, so the display-manager stops that come before the VM
// check show up in the record in their order.
const char* kFakeSudo = R"(#!/bin/sh
printf '%s\n' "sudo $*" >> "$FAKE_RECORD"
exit 0
)";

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
  // Puts the recording docker and sudo into the test's own bin directory and places that directory
  // first on the PATH, so the driver runs them in place of the real programs. FAKE_ENGINE starts
  // as "missing", so the existence check finds no instance unless a test says otherwise.
  void SetUp() override {
    ASSERT_TRUE(cwd_.ok());
    web_->set_routes(json::object());
    web_->clear_requests();
    const std::string bin = cwd_.path() + "/bin";
    ::mkdir(bin.c_str(), 0755);
    // The files need mode 0755, set just below, or the shell that the PATH lookup starts cannot
    // execute them.
    rig::write_file(bin + "/docker", kFakeDocker);
    rig::write_file(bin + "/sudo", kFakeSudo);
    ::chmod((bin + "/docker").c_str(), 0755);
    ::chmod((bin + "/sudo").c_str(), 0755);
    path_ = std::make_unique<ScopedEnv>("PATH", bin + ":" + ::getenv("PATH"));
    record_ = std::make_unique<ScopedEnv>("FAKE_RECORD", cwd_.path() + "/record");
    engine_ = std::make_unique<ScopedEnv>("FAKE_ENGINE", "missing");
    // The state root points at the temporary directory, so the template id files, locks and
    // configs that the driver reads and writes stay inside this test.
    state_ = std::make_unique<ScopedEnv>("OSTRID_STATE_ROOT", cwd_.path());
  }
  // Restores the four variables in the reverse of the order SetUp set them.
  void TearDown() override {
    state_.reset();
    engine_.reset();
    record_.reset();
    path_.reset();
  }
  // The commands the driver ran (the GPU double's own listing at its
  // construction left out).
  std::string record() {
    // Keeps each complete line, newline included, so expected records are written as "cmd\n"
    // pairs; a final piece with no newline is dropped.
    std::string all = rig::read_file(cwd_.path() + "/record"), out;
    size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
      std::string line = all.substr(start, nl + 1 - start);
      // rfind from position 0 is a prefix test; it drops the GPU double's own "docker container
      // ls" calls.
      if (line.rfind("docker container ls", 0) != 0) out += line;
      start = nl + 1;
    }
    return out;
  }
  // setenv overwrites the value directly, so the next program the driver starts sees the new mode.
  void engine(const std::string& mode) { ::setenv("FAKE_ENGINE", mode.c_str(), 1); }

  // Each call gets a fresh "C." name, so the routes and records of different cases never collide.
  // The single NVIDIA_VISIBLE_DEVICES=0 entry is the target's GPU list.
  tarn::Container target(const std::string& image = "registry.example/a/b:1", const std::string& runtype = "args") {
    tarn::Container c;
    c.name_ = "C." + std::to_string(rig::unique_instance_number());
    c.base_image_ = image;
    c.image_runtype_ = runtype;
    c.env_ = {{"NVIDIA_VISIBLE_DEVICES", "0"}};
    return c;
  }
  // Sets the status and body the secrets route answers with for this instance only.
  void answer(const tarn::Container& c, const json& a) {
    web_->set_route("GET /api/v0/machines/get_instance_secrets/" + c.name_ + "/", a);
  }
  // A new context is made for every call, so one call shares state with the next only through
  // files under the temporary directory and through `prev`.
  tarn::ContainerResult create(const tarn::Container& c, tarn::ContainerResult prev = {},
                               std::shared_ptr<tarn::Device_smi> gpu = std::make_shared<GpuDouble>(),
                               std::map<std::string, std::string> conf = {}) {
    auto oc = creat_test::make_context(caught_, std::move(gpu), cwd_.path(), std::move(conf));
    return oc.Create(prev, c, res_, web_->base_url());
  }

  rig::InTempDir cwd_{"driver"};
  std::shared_ptr<Caught> caught_ = std::make_shared<Caught>();
  // 8ULL << 30 is 8 GiB; the last two values are the host port range that the rig tests also set
  // through port_first_ and port_last_.
  tarn::Resources res_{4, 8ULL << 30, 2, nullptr, nullptr, 40000, 40099};
  std::unique_ptr<ScopedEnv> path_, record_, engine_, state_;
  static rig::TempDir* web_dir_;
  static standin::WebStandin* web_;
};
rig::TempDir* CreateDriver::web_dir_ = nullptr;
standin::WebStandin* CreateDriver::web_ = nullptr;

// Covers a name with a shell separator, a name without a number, a lowercase prefix, an image with
// a space, one in capitals, one with a separator, and an empty image. Each is refused before any
// program runs or any secret is fetched.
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
    // With an empty previous result, a refusal leaves three retries.
    EXPECT_EQ(r.failure.retries_left, 3);
  }
  // The record file is never written in any case, so reading it gives the empty string.
  EXPECT_EQ(record(), "") << "a command ran for a refused record";
  EXPECT_TRUE(web_->requests().empty());
}

// With FAKE_ENGINE at "exists", the creation answers pending (state 1) at the current time. It
// runs two inspections and fetches no secrets.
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
  // An exhausted previous result makes this the last attempt, so its failure is posted once and
  // can be read from caught_->posts.
  r = create(c, exhausted(tarn::CCreateFailure));
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.failure.type, tarn::CCreateFailure);
  EXPECT_EQ(record(), "docker inspect --type container " + c.name_ + "\n");
  EXPECT_TRUE(web_->requests().empty());
  ASSERT_EQ(caught_->posts.size(), 1u);
  EXPECT_EQ(caught_->posts[0]["error_msg"], "Error: docker did not answer");
}

// Each secrets status carries its own retry count and failure type, whatever the previous result
// was. 401 gives no retries and deverifies the machine, 503 gives five retries, and 403 gives none
// without deverifying.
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
    // A failure is posted only when no retries are left; the 503 case, with retries still to come,
    // posts nothing.
    if (k.retries == 0) {
      ASSERT_EQ(caught_->posts.size(), 1u);
      EXPECT_EQ(caught_->posts[0]["should_vm_deverify"], k.deverify);
    } else {
      EXPECT_TRUE(caught_->posts.empty());
    }
  }
  // None of the three statuses got as far as a pull.
  EXPECT_THAT(record(), Not(HasSubstr("pull")));
}

// The file ".<name>_template_id" in the state root holds 17. A fetched env with no template_id, or
// with 18, makes the creation wait; 17 lets it go on.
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

// With the env cleared there is no GPU list to parse, and the failure message carries the text of
// the failed integer conversion, which contains "stoi".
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
  // An args instance, an ssh instance, and a VM runner image under the registry that conf names;
  // each must stop at the GPU list check.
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
  // Naming registry.example as the VM runner registry makes "tarnix/kvm:2" on it a runner image.
  const std::map<std::string, std::string> conf{{"vm_runner_registry", "registry.example"}};
  for (const auto& kind : kinds) {
    for (const auto& k : cases) {
      SCOPED_TRACE(kind.image + " " + kind.runtype + " " + k.key + "=" + k.list);
      caught_->posts.clear();
      ::unlink((cwd_.path() + "/record").c_str());
      auto c = target(kind.image, kind.runtype);
      c.env_ = {{k.key, k.list}};
      answer(c, {{"status", 200}, {"body", json::object()}});
      // GpuDouble(0) gives the answer of zero that lets a VM go on, so the only refusal can come
      // from the list, a duplicate or an index of 2 or more on this two-GPU host.
      auto r = create(c, exhausted(tarn::CCreateFailure), std::make_shared<GpuDouble>(0), conf);
      EXPECT_EQ(r.state, 2);
      EXPECT_EQ(r.failure.type, tarn::CCreateFailure);
      ASSERT_EQ(caught_->posts.size(), 1u);
      EXPECT_EQ(caught_->posts[0]["error_msg"], k.message);
      // Even the runner kind records no sudo calls, so the GPU list is checked before the display
      // managers are stopped and before the VM check.
      EXPECT_EQ(record(), "docker inspect --type container " + c.name_ + "\n") << "went on past the GPU list";
    }
  }
  // A list of distinct host GPUs goes on to the pull.
  ::unlink((cwd_.path() + "/record").c_str());
  // "1,0" names both host GPUs once each, so it passes and reaches the refused pull.
  auto c = target();
  c.env_ = {{"NV_GPU", "1,0"}};
  answer(c, {{"status", 200}, {"body", json::object()}});
  EXPECT_EQ(create(c, {}, std::make_shared<GpuDouble>(0), conf).failure.type, tarn::CBuildFailure);
  EXPECT_THAT(record(), HasSubstr(" pull " + c.base_image_));
}

// VM answers 1 to 3 each post their own message and deverify the machine; 7 posts an empty message
// without deverifying. In every case nothing is created.
TEST_F(CreateDriver, VmAnswersOtherThanZeroCreateNothing) {
  struct Case {
    int can;
    std::string message;
    bool deverify;
    // The text streamed to the instance's log can differ from the posted message; for answer 1 it
    // has a space before the newline.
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
    // The display managers are stopped before the VM answer is read, and nothing runs after a
    // refusal.
    EXPECT_EQ(record(), "docker inspect --type container " + c.name_ +
                            "\nsudo service lightdm stop\nsudo service gdm stop\n");
  }
  // No GPU layer: an empty message, nothing created.
  caught_->posts.clear();
  auto c = target("registry.example/tarnix/kvm:2");
  answer(c, {{"status", 200}, {"body", json::object()}});
  // A null GPU layer posts an empty error message.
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

// Only the daemon's conflict text marks a taken name. A different error (status 125) and a success
// both leave name_taken false.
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
    // run_create passes the call unchanged to the runner given last, streams its output followed
    // by its error text through the callback, and copies the status into its result.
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
    // The stream gets the output and then the error text, concatenated with nothing between them.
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
  // split leaves an empty piece after the final NUL, which pop_back removes.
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

// A snapshot of this process's environment, used to show that the creation set nothing in it.
std::vector<std::string> environment_now() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// The values below must reach only the create call's own environment: both lines of the token, the
// derived API key, the target's own value, the registry password and the DOCKER_HOST value. None
// of them may appear on any command line or in any other call's environment.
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
  // The expected key is derived here the same way, from the public key and the instance name.
  const std::string api_key = tarn::api_key_of(c.SSHpubkey_, c.name_);
  const std::vector<std::string> secrets{"hf_t0ken-value", "its second line", api_key, "own-s3cret-value", password,
                                         "tcp://127.0.0.1:9"};

  const auto env_before = environment_now();
  auto r = create(c);
  ASSERT_EQ(r.state, 0) << caught_->of(c.name_);
  // Values handed to the child programs must not be set in the daemon's environment, even for a
  // moment that outlives the call.
  EXPECT_EQ(environment_now(), env_before) << "the daemon's own environment changed";

  int creates = 0;
  const auto dirs = recorded_calls(calls);
  // At least the inspection, the login, the pull and the create.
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
    // A call counts as the create when any of its arguments is "create".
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
    // "--env NAME" without a value makes docker take the value from its own environment, which
    // keeps the value off the command line.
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
  // Makes the runner's environment match exactly the names the runner container took, whether they
  // came from the target or from the fetched env. The entries include names with '=' or a newline,
  // runner options and a read-only volume, each of which must be refused, and a TARN_DEVICE_IDXS
  // that the GPU list overrides.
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
  // The volume, network and host name requests that must reach both the container and the runner.
  const std::map<std::string, std::string> requests{{"-v V.2:/data", "1"}, {"-n u-1-x", ""}, {"-h", "box-1"}};
  const std::map<std::string, std::string> conf{{"vm_runner_registry", "registry.example"}};
  // GpuDouble(0) answers zero, so the runner passes the VM check.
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
  // The container's names are the valueless "--env NAME" arguments before the image.
  for (auto it = argv.begin(); it != image; ++it)
    if (*it == "--env" && it + 1 != image && it[1].find('=') == std::string::npos) container.insert(*++it);
  // It also counts the names on the env file read from standard input, taking each line up to its
  // '='.
  for (const auto& line : split(input, '\n'))
    if (!line.empty()) container.insert(line.substr(0, line.find('=')));
  std::vector<std::string> device_idxs;
  // Every "--env NAME=VALUE" after the image gives the runner a name; TARN_DEVICE_IDXS entries are
  // also kept aside so they can be counted.
  for (auto it = image; it != argv.end(); ++it) {
    if (*it != "--env" || it + 1 == argv.end()) continue;
    const std::string& entry = *++it;
    runner.insert(entry.substr(0, entry.find('=')));
    if (entry.find("TARN_DEVICE_IDXS") != std::string::npos) device_idxs.push_back(entry);
  }
  EXPECT_EQ(runner, container);
  // Exactly one entry, with "1" taken from NV_GPU=1, not the target's own "0,1" or any of the
  // refused spellings.
  EXPECT_EQ(device_idxs, std::vector<std::string>{"TARN_DEVICE_IDXS=1"});
  for (const char* kept : {"KEPT", "FETCHED", "NV_GPU", "CONTAINER_API_KEY"}) EXPECT_EQ(runner.count(kept), 1u) << kept;
  // A refused name may not appear inside any argument at all, on either side of the image.
  for (const auto& name : refused)
    for (const auto& a : argv) EXPECT_EQ(a.find(name), std::string::npos) << "argument " << a;
  // Each request reaches the container as a name whose value sits in docker's environment, and
  // reaches the runner as NAME=VALUE after the image; its value never appears before the image.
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
    // atoi gives 0 for names that are not numbers, and the p <= 1 test skips them along with pid
    // 1.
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

// Polls every 20 ms; returns false only when the deadline passes before done() holds.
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
  // mkdir succeeds for only one caller, so only the first attempt's pull waits on a background
  // sleep; every later pull is refused.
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
  // A unique marker value keeps processes of other tests from being counted.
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
  // The pid of the child that the manager forked for this instance's Create entry.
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

  // One second short of the time-out, a new request is blocked by the running one, and kill(p, 0)
  // shows both hung processes still exist.
  clock.advance(tarn::command_timeout(tarn::Command::Create) - 1);
  EXPECT_EQ(mgr.create_task(task).status, tarn::TaskCreateStatus::BLOCKED_RUNNING);
  for (pid_t p : hung) EXPECT_EQ(::kill(p, 0), 0) << "ended before its time-out";

  // Two more seconds put the clock one second past the time-out, so the request starts a new
  // attempt in a different child.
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

}  // namespace
