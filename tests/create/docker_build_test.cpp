#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "create/DockerContext.h"
#include "create/OstridCreate.h"
#include "foundation/fileutil.h"
#include "foundation/quote.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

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

tarn::OstridCreate context(std::vector<std::string>* sent = nullptr) {
  return tarn::OstridCreate(
      {}, std::string(64, 'a'), nullptr,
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

// The base image lives in the rig's registry behind its login, with the
// apt-get stand-in of the setup-script tests.
TEST(DockerBuildRig, BuildsFromTheRegistryBaseInAnAttemptDirectory) {
  REQUIRE_RIG();
  rig::InTempDir cwd("build-rig");
  ASSERT_TRUE(cwd.ok());
  rig::TempDir state("build-state");
  ::setenv("OSTRID_STATE_ROOT", state.path.c_str(), 1);
  const std::string reg = rig::get("OSTRID_REGISTRY");
  const std::string login =
      "-u " + rig::get("OSTRID_REGISTRY_USER") + " -p " + rig::get("OSTRID_REGISTRY_PASS") + " " + reg;
  rig::DockerGuard made;
  const std::string base = reg + "/ostrid-test/build-base-" + std::to_string(rig::unique_instance_number()) + ":1";
  made.image(base);
  {
    rig::TempDir ctxdir("build-base");
    rig::sh("cp " + std::string(OSTRID_SOURCE_DIR) + "/tests/instances/data/setup/apt-get " + ctxdir.path + "/");
    rig::write_file(ctxdir.path + "/Dockerfile", "FROM " + rig::get("OSTRID_TEST_IMAGE_BASH") +
                                                     "\nCOPY apt-get /usr/local/bin/apt-get\n");
    std::string out;
    ASSERT_EQ(rig::sh("docker build -q -t " + tarn::shell_quote(base) + " " + ctxdir.path + " 2>&1", &out), 0) << out;
    auto c = instance(base, "ssh");
    c.image_login_ = login;
    tarn::DockerContext push_ctx(c, {});
    std::string argv;
    for (const auto& a : push_ctx.docker_args({"push", base})) argv += tarn::shell_quote(a) + " ";
    ASSERT_EQ(rig::sh(argv + "2>&1", &out), 0) << out;
    ASSERT_EQ(rig::sh("docker rmi " + tarn::shell_quote(base) + " >/dev/null 2>&1"), 0);
  }
  std::vector<std::string> sent;
  auto oc = context(&sent);
  auto c = instance(base, "ssh");
  c.image_login_ = login;
  made.image(tarn::build_tag(c));
  std::string streamed;
  tarn::stream_f stream = [&](const std::string& s, double) {
    streamed += s;
    return true;
  };
  {
    // Without the login the pull is refused: a build failure with docker's text.
    auto anon = instance(base, "ssh");
    tarn::DockerContext ctx(anon, {});
    auto r = oc.docker_build(tarn::ContainerResult{}, ctx, anon, stream);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
  }
  tarn::DockerContext ctx(c, stream);
  auto r = oc.docker_build(tarn::ContainerResult{}, ctx, c, stream);
  ASSERT_EQ(r.state, 0) << streamed;
  std::string entry;
  rig::sh("docker image inspect -f '{{json .Config.Entrypoint}}' " + tarn::shell_quote(tarn::build_tag(c)), &entry);
  EXPECT_THAT(entry, HasSubstr("while [ ! -e /.launch ]; do sleep 1; done; bash /.launch"));
  std::string left;
  rig::sh("ls -A " + state.path + "/docker_tmp", &left);
  EXPECT_EQ(left, "") << "build directory left behind";
  ::unsetenv("OSTRID_STATE_ROOT");
}

}  // namespace
