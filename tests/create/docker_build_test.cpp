#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "create/DockerContext.h"
#include "create/OstridCreate.h"
#include "create/create_args.h"
#include "create/creation_images.h"
#include "create/setup_build.h"
#include "foundation/strutil.h"
#include "instances/setup_scripts.h"
#include "sync/images.h"
#include "foundation/fileutil.h"
#include "foundation/quote.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/web_standin.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

tarn::Container instance(const std::string& image, const std::string& runtype) {
  tarn::Container c;
  c.name_ = "C." + std::to_string(rig::unique_instance_number());
  c.base_image_ = image;
  c.image_runtype_ = runtype;
  return c;
}

// An instance's share as the creation driver computes it: 256 MiB of memory
// and swap, 0.96 CPUs, so 256 processes, 1 GiB of shared memory.
const tarn::CreateShare kShare{1.0, 2048, 240, 256, 1};

tarn::OstridCreate context(std::vector<std::string>* sent = nullptr, std::map<std::string, std::string> conf = {}) {
  return tarn::OstridCreate(
      std::move(conf), std::string(64, 'a'), nullptr,
      [](std::string) { return tarn::stream_f([](const std::string&, double) { return true; }); },
      [sent](std::string, const nlohmann::json& body, std::string) {
        if (sent) sent->push_back(body.dump());
        return true;
      },
      "/tmp");
}

TEST(BuildNames, TagAndBaseName) {
  EXPECT_EQ(tarn::build_tag(instance("Repo/Name:Tag", "ssh")), "repo/name_tag/ssh");
  EXPECT_EQ(tarn::build_tag(instance("a/b:1", "ssh_direc jupyter_proxy")), "a/b_1/jupyter");
  EXPECT_EQ(tarn::build_tag(instance("a/b:1", "args")), "a/b_1/args");
  EXPECT_EQ(tarn::build_base_name("r:5000/a@sha256:ab"), "r_5000/a_sha256_ab");
}

TEST(BuildNames, AptMirrorOnlyAsPlainAddress) {
  EXPECT_EQ(tarn::apt_mirror_line("C.1", ""), "");
  EXPECT_EQ(tarn::apt_mirror_line("C.1", " \n"), "");
  EXPECT_EQ(tarn::apt_mirror_line("C.1", "http://mirror.example/ubuntu/\n"),
            "RUN sed -i'.origold' 's*http://\\(archive\\|security\\).ubuntu.com/ubuntu*http://mirror.example/ubuntu"
            "*g' /etc/apt/sources.list || cp /etc/apt/sources.list.origold /etc/apt/sources.list || true\n");
  for (const char* bad : {"http://x/*g'; touch /y", "ftp://x", "http://a b", "http://x/$(id)"})
    EXPECT_EQ(tarn::apt_mirror_line("C.1", bad), "") << bad;
}

TEST(DockerBuild, InvalidReferenceFailsBeforeAnyCommand) {
  rig::InTempDir cwd("build-invalid");
  ASSERT_TRUE(cwd.ok());
  auto oc = context();
  for (const char* ref : {"bad ref", "x;id", "UPPER:1", ""}) {
    SCOPED_TRACE(ref);
    auto c = instance(ref, "ssh");
    tarn::DockerContext ctx(c, {});
    rig::LogCapture log;
    tarn::stream_f stream = [](const std::string&, double) { return true; };
    auto r = oc.docker_build(tarn::ContainerResult{}, ctx, c, kShare, stream);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
    EXPECT_EQ(r.failure.retries_left, 3);
    EXPECT_THAT(log.text(), HasSubstr("docker_build() 1 invalid image!"));
    EXPECT_THAT(log.text(), Not(HasSubstr("execvp")));
  }
}

// The containers made from `ref` or its descendants, in any state: what a
// build of it left behind.
std::string containers_of(const std::string& ref) {
  std::string out;
  rig::sh("docker ps -a -q --filter ancestor=" + tarn::shell_quote(ref), &out);
  return rig::trimmed(out);
}

// The rig suites: a working directory and a state root of the test's own,
// base images in the rig's registry behind its login.
class DockerBuildRig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    ASSERT_TRUE(cwd_.ok());
    ASSERT_FALSE(state_.path.empty());
    ::setenv("OSTRID_STATE_ROOT", state_.path.c_str(), 1);
    login_ = "-u " + rig::get("OSTRID_REGISTRY_USER") + " -p " + rig::get("OSTRID_REGISTRY_PASS") + " " +
             rig::get("OSTRID_REGISTRY");
  }
  void TearDown() override { ::unsetenv("OSTRID_STATE_ROOT"); }

  // Builds `dockerfile` (with the files of `files`, name -> content, in its
  // context) as a fresh reference of the registry, pushes it behind the
  // login and removes the local copy, so that docker_build must pull it.
  std::string push_base(const std::string& what, const std::string& dockerfile,
                        const std::map<std::string, std::string>& files = {}) {
    const std::string ref = rig::get("OSTRID_REGISTRY") + "/ostrid-test/" + what + "-" +
                            std::to_string(rig::unique_instance_number()) + ":1";
    made_.image(ref);
    rig::TempDir ctxdir("build-base");
    for (const auto& [name, text] : files) {
      rig::write_file(ctxdir.path + "/" + name, text);
      ::chmod((ctxdir.path + "/" + name).c_str(), 0755);
    }
    rig::write_file(ctxdir.path + "/Dockerfile", dockerfile);
    std::string out;
    EXPECT_EQ(rig::sh("docker build -q -t " + tarn::shell_quote(ref) + " " + ctxdir.path + " 2>&1", &out), 0) << out;
    auto c = instance(ref, "ssh");
    c.image_login_ = login_;
    tarn::DockerContext push_ctx(c, {});
    std::string argv;
    for (const auto& a : push_ctx.docker_args({"push", ref})) argv += tarn::shell_quote(a) + " ";
    EXPECT_EQ(rig::sh(argv + "2>&1", &out), 0) << out;
    EXPECT_EQ(rig::sh("docker rmi " + tarn::shell_quote(ref) + " >/dev/null 2>&1"), 0);
    return ref;
  }

  // docker_build of an "ssh" instance of `base` with the login; what it
  // streams collects in streamed_, the instance is c_.
  tarn::ContainerResult build(const tarn::OstridCreate& oc, const std::string& base, int storage_size = 0,
                              const tarn::CreateShare& share = kShare) {
    c_ = instance(base, "ssh");
    c_.image_login_ = login_;
    c_.storage_size_ = storage_size;
    made_.image(tarn::build_tag(c_));
    tarn::DockerContext ctx(c_, stream_);
    return oc.docker_build(tarn::ContainerResult{}, ctx, c_, share, stream_);
  }

  rig::InTempDir cwd_{"build-rig"};
  rig::TempDir state_{"build-state"};
  rig::DockerGuard made_;
  std::string login_;
  tarn::Container c_;
  std::string streamed_;
  tarn::stream_f stream_ = [this](const std::string& s, double) {
    streamed_ += s;
    return true;
  };
};

// The apt-get stand-in of the setup-script tests in the base image. The
// derived image is what the builder made of the fragment: the base's
// configuration (its volumes too, held in the steps' memory while they ran),
// USER root, the entry point that waits for /.launch in the image's shell
// and no CMD. Built again from the same base, it is used as
// it is, and no build leaves a container.
TEST_F(DockerBuildRig, BuildsFromTheRegistryBaseAndUsesItAgain) {
  const std::string apt_get = rig::read_file(std::string(OSTRID_SOURCE_DIR) + "/tests/instances/data/setup/apt-get");
  const std::string base = push_base("build-base",
                                     "FROM " + rig::get("OSTRID_TEST_IMAGE_BASH") +
                                         "\nCOPY apt-get /usr/local/bin/apt-get\nENV BASE_SAYS=kept\nCMD [\"x\"]\n"
                                         "VOLUME /data\n",
                                     {{"apt-get", apt_get}});
  std::vector<std::string> sent;
  auto oc = context(&sent);
  {
    // Without the login the pull is refused: a build failure with docker's text.
    auto anon = instance(base, "ssh");
    tarn::DockerContext ctx(anon, {});
    auto r = oc.docker_build(tarn::ContainerResult{}, ctx, anon, kShare, stream_);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
  }
  auto r = build(oc, base);
  ASSERT_EQ(r.state, 0) << streamed_;
  const std::string tag = tarn::shell_quote(tarn::build_tag(c_));
  std::string config;
  rig::sh("docker image inspect -f '{{json .Config}}' " + tag, &config);
  const auto j = nlohmann::json::parse(config);
  EXPECT_EQ(j["Entrypoint"], nlohmann::json({"/bin/sh", "-c", tarn::LAUNCH_ENTRYPOINT.substr(11)}));
  EXPECT_TRUE(!j.contains("Cmd") || j["Cmd"].is_null()) << config;
  EXPECT_EQ(j["User"], "root");
  EXPECT_THAT(j["Env"].dump(), HasSubstr("BASE_SAYS=kept"));
  EXPECT_EQ(j["Volumes"], nlohmann::json({{"/data", nlohmann::json::object()}}));
  std::string first_id;
  rig::sh("docker image inspect -f '{{.Id}}' " + tag, &first_id);
  // What a step wrote is in the image.
  std::string calls;
  rig::sh("docker run --rm --entrypoint cat " + tag + " /tmp/apt-calls", &calls);
  EXPECT_THAT(calls, HasSubstr("openssh-server"));

  streamed_.clear();
  r = build(oc, base);
  ASSERT_EQ(r.state, 0) << streamed_;
  std::string second_id;
  rig::sh("docker image inspect -f '{{.Id}}' " + tag, &second_id);
  EXPECT_EQ(second_id, first_id);
  EXPECT_THAT(streamed_, Not(HasSubstr("Setup layer: step")));
  EXPECT_EQ(containers_of(base), "") << "the build left a container";
}

// The base the build checked stays kept by its id while the creation runs:
// once its tag moves to another image (another creation or the image pass
// pulled the same name anew) it is dangling, and the trimming's removal of
// dangling images passes over it.
TEST_F(DockerBuildRig, CheckedBaseIsKeptByItsIdWhileTheCreationRuns) {
  const std::string apt_get = rig::read_file(std::string(OSTRID_SOURCE_DIR) + "/tests/instances/data/setup/apt-get");
  const std::string base = push_base("kept-base",
                                     "FROM " + rig::get("OSTRID_TEST_IMAGE_BASH") +
                                         "\nCOPY apt-get /usr/local/bin/apt-get\nLABEL ostrid-test.case=kept-base\n",
                                     {{"apt-get", apt_get}});
  c_ = instance(base, "ssh");
  c_.image_login_ = login_;
  made_.image(tarn::build_tag(c_));
  const std::string dir = tarn::creation_images_dir(state_.path);
  tarn::CreationImages creating(dir, c_.name_, {base, tarn::build_tag(c_)});
  ASSERT_FALSE(creating.path().empty());
  {
    tarn::DockerContext ctx(c_, stream_);
    auto r = context().docker_build(tarn::ContainerResult{}, ctx, c_, kShare, stream_);
    ASSERT_EQ(r.state, 0) << streamed_;
  }
  std::string base_id;
  ASSERT_EQ(rig::run({"docker", "image", "inspect", "-f", "{{.Id}}", base}, &base_id), 0);
  base_id = rig::trimmed(base_id);
  ASSERT_TRUE(tarn::is_full_image_id(base_id)) << base_id;

  // The trimming as it finds the base once its tag has gone elsewhere.
  std::vector<std::vector<std::string>> removals;
  auto docker = [&](const std::vector<std::string>& argv) {
    if (argv.size() > 2 && argv[1] == "image" && argv[2] == "ls") return tarn::ExecOut{0, base_id + "\n", ""};
    removals.push_back(argv);
    return tarn::ExecOut{0, "", ""};
  };
  EXPECT_TRUE(tarn::remove_dangling_images(dir, docker).empty());
  EXPECT_TRUE(removals.empty()) << "removed: " << removals.front().back();
}

// A base image with ONBUILD instructions: a fetch from the host's network
// and a copy out of another local image. Neither runs: the creation is
// refused before any build, with a clear error.
TEST_F(DockerBuildRig, ImageWithOnbuildInstructionsGetsNoBuild) {
  standin::WebStandin web(state_.path);
  web.set_route("GET /trigger", {{"status", 200}, {"body", "fetched"}});
  const std::string secret = "ostrid-test/private-" + std::to_string(rig::unique_instance_number()) + ":1";
  made_.image(secret);
  {
    rig::TempDir ctxdir("build-secret");
    rig::write_file(ctxdir.path + "/secret.txt", "another renter's secret\n");
    rig::write_file(ctxdir.path + "/Dockerfile", "FROM " + rig::get("OSTRID_TEST_IMAGE") + "\nCOPY secret.txt /\n");
    std::string out;
    ASSERT_EQ(rig::sh("docker build -q -t " + secret + " " + ctxdir.path + " 2>&1", &out), 0) << out;
  }
  const std::string base = push_base("onbuild", "FROM " + rig::get("OSTRID_TEST_IMAGE") + "\nONBUILD ADD " +
                                                    web.base_url() + "/trigger /fetched\nONBUILD COPY --from=" +
                                                    secret + " /secret.txt /stolen.txt\n");
  auto r = build(context(), base);
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
  EXPECT_THAT(streamed_, HasSubstr("Error: image " + base + " has ONBUILD instructions (2)"));
  EXPECT_TRUE(web.requests().empty()) << "the ADD trigger fetched from the host's network";
  EXPECT_NE(rig::sh("docker image inspect " + tarn::shell_quote(tarn::build_tag(c_)) + " >/dev/null 2>&1"), 0)
      << "a derived image was built";
}

// The build runs the image's own programs (here an apt-get that never
// ends): past build_timeout it is ended, and the creation fails saying so.
TEST_F(DockerBuildRig, BuildPastItsLimitIsEnded) {
  const std::string base =
      push_base("slow", "FROM " + rig::get("OSTRID_TEST_IMAGE_BASH") + "\nCOPY apt-get /usr/local/bin/apt-get\n",
                {{"apt-get", "#!/bin/sh\nexec sleep 600\n"}});
  auto r = build(context(nullptr, {{"build_timeout", "3"}}), base);
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
  EXPECT_THAT(streamed_, HasSubstr("Error: the image build did not end within 3 s"));
  // The build's container is ended and removed with the build.
  EXPECT_EQ(containers_of(base), "") << "the build left a container";
}

// An image whose SHELL allocates or forks past the instance's limits (256 MiB,
// 256 processes here) fails its build within the limits, in bounded time and
// with the reason; nothing of the build is left. The hog holds a fixed amount
// and exits 0, so a build without the limits succeeds.
TEST_F(DockerBuildRig, ShellPastTheInstanceLimitsFailsTheBuild) {
  const std::string hog = rig::read_file(std::string(OSTRID_STANDIN_DIR) + "/setup_hog");
  ASSERT_FALSE(hog.empty()) << "setup_hog not built";
  struct Case {
    const char* what;
    const char* shell;
    const char* reason;
    const char* unit;
    long most;
  } cases[] = {
      {"hog-mem", "[\"/hog\", \"mem\", \"1024\"]", "went past the instance's memory limit of 256m", "MiB", 256},
      {"hog-fork", "[\"/hog\", \"fork\", \"1000\"]", "256 processes", "processes", 256},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    streamed_.clear();
    const std::string base = push_base(
        k.what, "FROM " + rig::get("OSTRID_TEST_IMAGE") + "\nCOPY setup_hog /hog\nSHELL " + k.shell + "\n",
        {{"setup_hog", hog}});
    auto r = build(context(nullptr, {{"build_timeout", "300"}}), base);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
    EXPECT_THAT(streamed_, HasSubstr(k.reason));
    EXPECT_THAT(streamed_, Not(HasSubstr("did not end within")));
    // What the hog held, when it could say.
    const std::regex held(std::string("held ([0-9]+) ") + k.unit);
    for (auto it = std::sregex_iterator(streamed_.begin(), streamed_.end(), held); it != std::sregex_iterator(); ++it)
      EXPECT_LE(std::stol((*it)[1].str()), k.most) << streamed_;
    EXPECT_EQ(containers_of(base), "") << "the build left a container";
  }
}

// An image's SHELL that writes 2 GiB into a volume the image declares, in a
// build for an instance of 1 GiB memory: the volume is no docker volume
// outside every limit but the step's memory, so the step is stopped within
// the limit and the creation fails saying so; nothing of the build stays.
TEST_F(DockerBuildRig, StepWritingPastTheMemoryIntoADeclaredVolumeFailsTheBuild) {
  const std::string base =
      push_base("volume-fill", "FROM " + rig::get("OSTRID_TEST_IMAGE") +
                                   "\nLABEL ostrid-test.case=volume-fill-build\nVOLUME /data\n"
                                   "SHELL [\"/bin/sh\", \"-c\", \"dd if=/dev/zero of=/data/fill bs=1M count=2048 "
                                   "2>/dev/null; echo held $(du -sm /data | cut -f1) MiB\"]\n");
  const tarn::CreateShare gib{1.0, 2048, 960, 1024, 1};
  auto r = build(context(nullptr, {{"build_timeout", "300"}}), base, 0, gib);
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
  EXPECT_THAT(streamed_, HasSubstr("setup step 1 of"));
  EXPECT_THAT(streamed_, HasSubstr("went past the instance's memory limit of 1024m (what it wrote into the image's "
                                   "volumes counts against it)"));
  const std::regex held("held ([0-9]+) MiB");
  for (auto it = std::sregex_iterator(streamed_.begin(), streamed_.end(), held); it != std::sregex_iterator(); ++it)
    EXPECT_LE(std::stol((*it)[1].str()), 1024) << streamed_;
  EXPECT_EQ(containers_of(base), "") << "the build left a container";
}

// The steps of an instance with a size write within it: an image whose
// volumes that size cannot hold runs no step, and each step's container is
// made with the size (which this engine, its root without project quotas,
// refuses to make).
TEST_F(DockerBuildRig, StepsOfAnInstanceWithASizeWriteWithinIt) {
  const struct {
    const char* what;
    const char* more;  // of the Dockerfile
    const char* reason;
  } cases[] = {
      {"sized-volume", "VOLUME /data\n", "declares volumes (/data) that cannot be held to the instance's size of 5 GB"},
      {"sized", "", "setup step 1 of"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    streamed_.clear();
    // An image of its own (the label), whose containers are the build's alone.
    const std::string base = push_base(k.what, "FROM " + rig::get("OSTRID_TEST_IMAGE") +
                                                   "\nLABEL ostrid-test.case=" + k.what + "-build\n" + k.more);
    auto r = build(context(), base, 5);
    EXPECT_EQ(r.state, 2);
    EXPECT_THAT(streamed_, HasSubstr(k.reason));
    if (std::string(k.what) == "sized") {
      EXPECT_THAT(streamed_, HasSubstr("storage-opt"));
    } else {
      EXPECT_THAT(streamed_, Not(HasSubstr("Setup layer: step"))) << "a step ran";
    }
    EXPECT_EQ(containers_of(base), "") << "the build left a container";
  }
}

// What a step writes to its output reaches the build's stream and nothing on
// the host's disk beyond the instance's limits: the first step of an
// instance of 16 MiB memory writes 32 MiB, and while that step's container
// still stands, docker keeps at most 16 MiB of it in any log file.
TEST_F(DockerBuildRig, StepOutputReachesTheStreamAndStaysOffTheHostsDisk) {
  const long long wrote = 32LL << 20, memory = 16LL << 20;
  const std::string base = push_base(
      "chatty", "FROM " + rig::get("OSTRID_TEST_IMAGE") + "\nLABEL ostrid-test.case=chatty-build\n" +
                    "SHELL [\"/bin/sh\", \"-c\", \"[ -e /wrote ] || { yes " + std::string(63, 'x') +
                    " | head -c " + std::to_string(wrote) + "; touch /wrote; echo; echo all-written; }\"]\n");
  long long streamed = 0, on_disk = -1;
  std::string tail;
  stream_ = [&](const std::string& s, double) {
    streamed += static_cast<long long>(s.size());
    tail = (tail + s).substr(std::max<size_t>(tail.size() + s.size(), 64) - 64);
    if (on_disk >= 0 || tail.find("all-written") == std::string::npos) return true;
    // The step has written all; its container stands until the stream has it.
    std::string id, path;
    rig::sh("docker ps -a -q --no-trunc --filter name=^ostrid-setup- --filter ancestor=" + tarn::shell_quote(base),
            &id);
    rig::run({"docker", "inspect", "--format", "{{.LogPath}}", rig::trimmed(id)}, &path);
    path = rig::trimmed(path);
    on_disk = 0;
    // docker's log copier may trail the attached stream: read until it stays.
    for (int i = 0; i < 50 && !path.empty(); ++i) {
      struct stat st {};
      const long long size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
      if (size == on_disk && size > 0) break;
      on_disk = size;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  };
  const tarn::CreateShare small{1.0, 2048, 12, 16, 1};
  auto r = build(context(nullptr, {{"build_timeout", "300"}}), base, 0, small);
  EXPECT_EQ(r.state, 0) << tail;
  EXPECT_GE(streamed, wrote) << "the build's stream lacks the step's output";
  ASSERT_GE(on_disk, 0) << "the step's end never reached the stream";
  EXPECT_LE(on_disk, memory) << "docker kept " << on_disk << " bytes of the step's output on the host's disk";
  EXPECT_EQ(containers_of(base), "") << "the build left a container";
}

// A failed build leaves no container behind, here one whose USER root is not
// in the image's passwd file; and a build removes the step containers that
// attempts which no longer run left (killed with the daemon), not those of
// attempts still running.
TEST_F(DockerBuildRig, FailedBuildLeavesNoContainer) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string n = std::to_string(rig::unique_instance_number());
  const std::string left_dead = "ostrid-setup-" + n + "-" + std::to_string(gone) + "-0123abcd-1";
  const std::string left_live = "ostrid-setup-" + n + "-" + std::to_string(::getpid()) + "-0123abcd-1";
  for (const auto& name : {left_dead, left_live}) {
    made_.container(name);
    std::string out;
    ASSERT_EQ(rig::sh("docker run -d --name " + name + " " + rig::get("OSTRID_TEST_IMAGE") + " sleep 600 2>&1", &out), 0)
        << out;
  }

  const std::string base = push_base(
      "no-root", "FROM " + rig::get("OSTRID_TEST_IMAGE") + "\nRUN echo 'x:x:1:1::/:/bin/sh' > /etc/passwd\n");
  auto r = build(context(), base);
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
  EXPECT_THAT(streamed_, HasSubstr("could not start: unable to find user root"));
  EXPECT_EQ(containers_of(base), "") << "the build left a container";
  auto exists = [](const std::string& name) {
    return rig::sh("docker container inspect " + name + " >/dev/null 2>&1") == 0;
  };
  EXPECT_FALSE(exists(left_dead)) << "the container of a dead attempt stays";
  EXPECT_TRUE(exists(left_live)) << "the container of a running attempt was removed";
}

TEST(BuildLimit, SettingInSecondsElseTheDefault) {
  using std::chrono::seconds;
  EXPECT_EQ(tarn::build_limit({}), seconds(1800));
  EXPECT_EQ(tarn::build_limit({{"build_timeout", "600"}}), seconds(600));
  EXPECT_EQ(tarn::build_limit({{"build_timeout", "99999"}}), seconds(99999));
  for (const char* bad : {"", "0", "-5", "10m", "1e3", "100000", " 60"})
    EXPECT_EQ(tarn::build_limit({{"build_timeout", bad}}), seconds(1800)) << bad;
}

TEST(SetupBuild, BaseImageFromItsInspectAnswer) {
  const std::string id = "sha256:" + std::string(64, 'a');
  auto read = [&](const std::string& onbuild, const std::string& shell) {
    return tarn::read_base_image("{\"id\":\"" + id + "\",\"config\":{\"Env\":[\"A=1\"],\"OnBuild\":" + onbuild +
                                 ",\"Shell\":" + shell + "}}\n");
  };
  const std::vector<std::string> sh{"/bin/sh", "-c"};
  struct Case {
    const char* onbuild;
    const char* shell;
    size_t triggers;
    std::vector<std::string> want;
  } good[] = {
      {"null", "null", 0, sh},
      {"[]", "[]", 0, sh},
      {"[\"RUN id\",\"ADD http://x/ /x\"]", "null", 2, sh},
      {"null", "[\"/hog\",\"mem\",\"1024\"]", 0, {"/hog", "mem", "1024"}},
      {"null", "[\"--rm\"]", 0, {"--rm"}},
  };
  for (const auto& k : good) {
    SCOPED_TRACE(std::string(k.onbuild) + " " + k.shell);
    auto b = read(k.onbuild, k.shell);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, id);
    EXPECT_EQ(b->onbuild, k.triggers);
    EXPECT_EQ(b->shell, k.want);
  }
  for (auto [onbuild, shell] : std::vector<std::pair<const char*, const char*>>{
           {"{}", "null"}, {"\"RUN id\"", "null"}, {"null", "\"/bin/sh\""}, {"null", "[1]"},
           {"null", "[\"\"]"}, {"null", "[\"/bin/sh\", null]"}, {"null", "[\"a\\u0000b\"]"}})
    EXPECT_FALSE(read(onbuild, shell)) << onbuild << " " << shell;
  // A configuration without those fields (a client leaves out what is unset).
  auto bare = tarn::read_base_image("{\"id\":\"" + id + "\",\"config\":{}}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->onbuild, 0u);
  EXPECT_EQ(bare->shell, sh);
  EXPECT_TRUE(bare->volumes.empty());
  // The volumes as the image names them.
  auto with = [&](const std::string& volumes) {
    return tarn::read_base_image("{\"id\":\"" + id + "\",\"config\":{\"Volumes\":" + volumes + "}}");
  };
  ASSERT_TRUE(with("{\"/data\":{},\"/x/\":{}}"));
  EXPECT_EQ(with("{\"/data\":{},\"/x/\":{}}")->volumes, (std::vector<std::string>{"/data", "/x/"}));
  ASSERT_TRUE(with("null"));
  EXPECT_TRUE(with("null")->volumes.empty());
  for (const char* bad : {"[\"/data\"]", "\"/data\"", "1"}) EXPECT_FALSE(with(bad)) << bad;
  for (const char* bad : {"", "Error: No such image", "{\"id\":\"abc\",\"config\":{}}", "{\"config\":{}}",
                          "{\"id\":\"sha256:aa\",\"config\":null}"})
    EXPECT_FALSE(tarn::read_base_image(bad)) << bad;
}

// Every fragment the setup layer makes reads as steps; other text does not.
TEST(SetupBuild, FragmentAsSteps) {
  using K = tarn::SetupStep::Kind;
  for (const char* runtype : {"ssh", "jupyter"}) {
    SCOPED_TRACE(runtype);
    auto c = instance("a/b:1", runtype);
    const std::string fragment = tarn::apt_mirror_line("C.1", "http://mirror.example/ubuntu") +
                                 tarn::get_setup_script(c) + tarn::LAUNCH_ENTRYPOINT;
    auto steps = tarn::parse_setup_steps(fragment);
    ASSERT_TRUE(steps);
    size_t runs = 0;
    for (const auto& s : *steps) runs += s.kind == K::run;
    size_t lines = 0;
    for (const auto& l : split(fragment, "\n")) lines += l.rfind("RUN ", 0) == 0;
    EXPECT_EQ(runs, lines);
    EXPECT_EQ(steps->front().kind, K::run);
    EXPECT_THAT(steps->front().text, HasSubstr("mirror.example"));
    EXPECT_EQ((*steps)[1].kind, K::user);
    EXPECT_EQ((*steps)[1].text, "root");
    EXPECT_EQ(steps->back().kind, K::entrypoint);
    EXPECT_EQ(steps->back().text, tarn::LAUNCH_ENTRYPOINT.substr(11));
    const bool shell = std::any_of(steps->begin(), steps->end(), [](const auto& s) {
      return s.kind == K::shell && s.shell == std::vector<std::string>{"/bin/bash", "-c"};
    });
    EXPECT_EQ(shell, std::string(runtype) == "jupyter");
  }
  for (const char* bad : {"RUN a\n", "ENTRYPOINT x\n", "RUN a \\\nENTRYPOINT x\n", "COPY a b\nRUN a\nENTRYPOINT x\n",
                          "RUN a\nENTRYPOINT [\"x\"]\n", "SHELL sh\nRUN a\nENTRYPOINT x\n", "RUN\nENTRYPOINT x\n"})
    EXPECT_FALSE(tarn::parse_setup_steps(bad)) << bad;
}

// Only an image this host committed from the base, one commit per step, with
// the fragment's message is used again.
TEST(SetupBuild, OwnImageByItsHistory) {
  auto id = [](char ch) { return "sha256:" + std::string(64, ch); };
  auto line = [](const std::string& i, const std::string& comment) {
    return nlohmann::json({{"ID", i}, {"Comment", comment}, {"CreatedBy", "x"}}).dump() + "\n";
  };
  const std::string msg = tarn::setup_commit_message("RUN a\n");
  const std::string base = id('b');
  const std::string own = line(id('3'), msg) + line(id('2'), msg) + line(id('1'), msg) + line(base, "") +
                          line("<missing>", "");
  EXPECT_TRUE(tarn::is_own_setup_image(own, base, 3, msg));
  EXPECT_NE(tarn::setup_commit_message("RUN b\n"), msg);
  struct Case {
    const char* why;
    std::string history;
    size_t runs;
    std::string message;
  } bad[] = {
      {"another fragment", own, 3, tarn::setup_commit_message("RUN b\n")},
      {"one step more", own, 4, msg},
      {"one step less", own, 2, msg},
      {"pulled, no parents", line(id('3'), msg) + line("<missing>", msg) + line("<missing>", msg) + line(base, ""), 3,
       msg},
      {"another base", line(id('3'), msg) + line(id('2'), msg) + line(id('1'), msg) + line(id('c'), ""), 3, msg},
      {"too short", line(id('3'), msg) + line(id('2'), msg), 3, msg},
      {"unreadable", "not json\n", 3, msg},
      {"empty", "", 3, msg},
  };
  for (const auto& k : bad) EXPECT_FALSE(tarn::is_own_setup_image(k.history, base, k.runs, k.message)) << k.why;
}

// The declared volumes of a step container go on tmpfs mounts of the
// instance's memory size, named as docker names the mount points; a mount
// point that --tmpfs cannot name refuses the build.
TEST(SetupBuild, DeclaredVolumesOnTheStepsMemory) {
  const std::pair<const char*, const char*> cleaned[] = {
      {"/data", "/data"},   {"/data/", "/data"},   {"//a//b/./c/..", "/a/b"},
      {"/../x", "/x"},      {"/a/../..", "/"},     {"/a b,c=d", "/a b,c=d"},
  };
  for (const auto& [in, want] : cleaned) EXPECT_EQ(tarn::clean_mount_point(in), want) << in;
  std::string why;
  auto args = tarn::step_volume_args({"/data", "/var/lib/x/", "/a,b"}, "1024m", why);
  ASSERT_TRUE(args) << why;
  EXPECT_EQ(*args, (std::vector<std::string>{"--tmpfs", "/data:size=1024m", "--tmpfs", "/var/lib/x:size=1024m",
                                             "--tmpfs", "/a,b:size=1024m"}));
  for (const char* size : {"1024m", "none"}) {
    args = tarn::step_volume_args({}, size, why);
    ASSERT_TRUE(args) << size;
    EXPECT_TRUE(args->empty());
  }
  const struct {
    std::vector<std::string> volumes;
    std::string size;
    std::string why;
  } refused[] = {
      {{"/data", "data"}, "1024m", "the volume data cannot be mounted in memory"},
      {{"/"}, "1024m", "the volume / cannot be mounted in memory"},
      {{"/x/.."}, "1024m", "the volume /x/.. cannot be mounted in memory"},
      {{"/a:ro"}, "1024m", "the volume /a:ro cannot be mounted in memory"},
      {{"/a\nb"}, "1024m", "the volume /a\\x0ab cannot be mounted in memory"},
      {{""}, "1024m", "the volume  cannot be mounted in memory"},
      {{"/data"}, "none", "no memory limit to hold them"},
  };
  for (const auto& k : refused) {
    why.clear();
    EXPECT_FALSE(tarn::step_volume_args(k.volumes, k.size, why)) << k.volumes.back();
    EXPECT_EQ(why, k.why);
  }
}

// A /proc of two processes: 4242 started at tick 987654 and a zombie 4243.
struct FakeProc {
  FakeProc() {
    for (const auto& [pid, state, ticks] : {std::tuple<int, char, int>{4242, 'S', 987654}, {4243, 'Z', 5}}) {
      ::mkdir((dir.path + "/" + std::to_string(pid)).c_str(), 0700);
      rig::write_file(dir.path + "/" + std::to_string(pid) + "/stat",
                      std::to_string(pid) + " (daemon) " + state + " 1 " + std::to_string(pid) +
                          " 1 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(ticks) + " 1 1 1\n");
    }
  }
  rig::TempDir dir{"fakeproc"};
};

// A build container belongs to the creation its label names by process id
// and start time: it stays while that creation runs, and counts as left once
// it is gone, a zombie, or its id was taken by a later process. Containers
// of an older release (no label) go by the id in their name.
TEST(SetupLeftovers, ACreationIsKnownByItsIdAndStartTime) {
  FakeProc proc;
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string ours = "ostrid-setup-17-4242-0123abcd-1";
  const struct {
    const char* what;
    std::string name, creator;
    bool left;
  } cases[] = {
      {"its creation runs", ours, "4242:987654", false},
      {"its id taken by a later process", ours, "4242:987000", true},
      {"its creation a zombie", "ostrid-setup-17-4243-0123abcd-1", "4243:5", true},
      {"its creation gone", ours, "4244:987654", true},
      {"a label without a start time", ours, "4242", true},
      {"a label that is no number", ours, "4242:98a", true},
      {"a label naming init", ours, "1:987654", true},
      {"an older release's, its process runs", "ostrid-setup-17-" + std::to_string(::getpid()) + "-0123abcd-1", "",
       false},
      {"an older release's, its process gone", "ostrid-setup-17-" + std::to_string(gone) + "-0123abcd-1", "", true},
      {"an instance", "C.17", "4244:1", false},
      {"another name", "ostrid-setup-x", "4244:1", false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(tarn::setup_container_left(k.name, k.creator, proc.dir.path), k.left) << k.what;
}

TEST(SetupLeftovers, OnlyLeftContainersAreRemoved) {
  FakeProc proc;
  std::vector<std::vector<std::string>> calls;
  tarn::ExecOut listing{0,
                        "ostrid-setup-17-4242-0123abcd-1\t4242:987654\n"
                        "ostrid-setup-17-4242-0123abcd-2\t4242:1\n"
                        "ostrid-setup-18-4243-89abcdef-3\t4243:5\n"
                        "ostrid-setup-19-4244-89abcdef-1\t4244:5\n"
                        "ostrid-setup-20-4245-89abcdef-1\t4245:5\n"
                        "ostrid-setup-21-4246-89abcdef-1\t4246:5\n",
                        ""};
  // What docker answers each removal: done, going already (another pass
  // met it first), or refused.
  const std::map<std::string, tarn::ExecOut> answers = {
      {"ostrid-setup-17-4242-0123abcd-2", {0, "", ""}},
      {"ostrid-setup-18-4243-89abcdef-3",
       {1, "", "Error: No such container: ostrid-setup-18-4243-89abcdef-3"}},
      {"ostrid-setup-19-4244-89abcdef-1",
       {1, "",
        "Error response from daemon: removal of container ostrid-setup-19-4244-89abcdef-1 is already in progress"}},
      {"ostrid-setup-20-4245-89abcdef-1", {1, "", "Error response from daemon: driver failed to remove root fs"}},
      // A refusal that quotes a step's file name is no removal under way.
      {"ostrid-setup-21-4246-89abcdef-1",
       {1, "",
        "Error response from daemon: unlinkat /merged/removal of container x is already in progress: "
        "device or resource busy"}},
  };
  tarn::ArgvRunner run = [&](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    return argv[1] == "container" ? listing : answers.at(argv.back());
  };
  EXPECT_EQ(tarn::remove_left_setup_containers(run, proc.dir.path),
            (std::vector<std::string>{"ostrid-setup-17-4242-0123abcd-2", "ostrid-setup-18-4243-89abcdef-3",
                                      "ostrid-setup-19-4244-89abcdef-1"}));
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"docker", "container", "ls", "-a", "--filter", "name=^ostrid-setup-",
                                                "--format", "{{.Names}}\t{{.Label \"ostrid.setup.creator\"}}"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"docker", "rm", "-f", "-v", "ostrid-setup-17-4242-0123abcd-2"}));
  // A listing that fails removes nothing.
  calls.clear();
  listing.status = 1;
  EXPECT_TRUE(tarn::remove_left_setup_containers(run, proc.dir.path).empty());
  EXPECT_EQ(calls.size(), 1u);
}

TEST(SetupBuild, LimitsForTheOwner) {
  const auto args = tarn::limit_args(kShare);
  EXPECT_EQ(tarn::limits_text(args), "memory 256m, 0.960000 CPUs, 256 processes, shared memory 1g");
  EXPECT_EQ(tarn::limit_value(args, "--memory-swap"), "256m");
  EXPECT_EQ(tarn::limit_value(args, "--memory-reservation"), "240m");
  EXPECT_EQ(tarn::limit_value({"--memory"}, "--memory"), "none");
  EXPECT_EQ(tarn::limit_value(args, "--ulimit"), "none");
}
}  // namespace
