#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "create/DockerContext.h"
#include "create/OstridCreate.h"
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
    auto r = oc.docker_build(tarn::ContainerResult{}, ctx, c, stream);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
    EXPECT_EQ(r.failure.retries_left, 3);
    EXPECT_THAT(log.text(), HasSubstr("docker_build() 1 invalid image!"));
    EXPECT_THAT(log.text(), Not(HasSubstr("execvp")));
  }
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
  tarn::ContainerResult build(const tarn::OstridCreate& oc, const std::string& base) {
    c_ = instance(base, "ssh");
    c_.image_login_ = login_;
    made_.image(tarn::build_tag(c_));
    tarn::DockerContext ctx(c_, stream_);
    return oc.docker_build(tarn::ContainerResult{}, ctx, c_, stream_);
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

// The apt-get stand-in of the setup-script tests in the base image.
TEST_F(DockerBuildRig, BuildsFromTheRegistryBaseInAnAttemptDirectory) {
  const std::string apt_get = rig::read_file(std::string(OSTRID_SOURCE_DIR) + "/tests/instances/data/setup/apt-get");
  const std::string base = push_base(
      "build-base", "FROM " + rig::get("OSTRID_TEST_IMAGE_BASH") + "\nCOPY apt-get /usr/local/bin/apt-get\n",
      {{"apt-get", apt_get}});
  std::vector<std::string> sent;
  auto oc = context(&sent);
  {
    // Without the login the pull is refused: a build failure with docker's text.
    auto anon = instance(base, "ssh");
    tarn::DockerContext ctx(anon, {});
    auto r = oc.docker_build(tarn::ContainerResult{}, ctx, anon, stream_);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
  }
  auto r = build(oc, base);
  ASSERT_EQ(r.state, 0) << streamed_;
  std::string entry;
  rig::sh("docker image inspect -f '{{json .Config.Entrypoint}}' " + tarn::shell_quote(tarn::build_tag(c_)), &entry);
  EXPECT_THAT(entry, HasSubstr("while [ ! -e /.launch ]; do sleep 1; done; bash /.launch"));
  std::string left;
  rig::sh("ls -A " + state_.path + "/docker_tmp", &left);
  EXPECT_EQ(left, "") << "build directory left behind";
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
  // The engine ends the build's container with the build.
  std::string left;
  for (int i = 0; i < 150; ++i) {
    rig::sh("docker ps -q --filter ancestor=" + tarn::shell_quote(base), &left);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(left, "") << "the build's container still runs";
}

TEST(BuildLimit, SettingInSecondsElseTheDefault) {
  using std::chrono::seconds;
  EXPECT_EQ(tarn::build_limit({}), seconds(1800));
  EXPECT_EQ(tarn::build_limit({{"build_timeout", "600"}}), seconds(600));
  EXPECT_EQ(tarn::build_limit({{"build_timeout", "99999"}}), seconds(99999));
  for (const char* bad : {"", "0", "-5", "10m", "1e3", "100000", " 60"})
    EXPECT_EQ(tarn::build_limit({{"build_timeout", bad}}), seconds(1800)) << bad;
}

TEST(BuildOnbuild, InspectOutputCounts) {
  EXPECT_EQ(tarn::onbuild_count("null\n"), 0u);
  EXPECT_EQ(tarn::onbuild_count("[]\n"), 0u);
  EXPECT_EQ(tarn::onbuild_count("[\"RUN id\",\"ADD http://x/ /x\"]\n"), 2u);
  for (const char* bad : {"", "{}", "\"RUN id\"", "[1,", "Error: No such image"})
    EXPECT_FALSE(tarn::onbuild_count(bad).has_value()) << bad;
}

}  // namespace
