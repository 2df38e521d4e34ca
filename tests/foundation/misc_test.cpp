// The version text, secret masking and the docker copy helper.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "foundation/docker.h"
#include "foundation/exec.h"
#include "foundation/redact.h"
#include "foundation/strutil.h"
#include "foundation/version.h"
#include "tests/foundation/runner_support.h"
#include "tests/support/rig.h"

namespace {

TEST(Version, FourFieldsWithTheBuildTimeAfterTheLastColon) {
  const std::string v = tarn::get_version();
  // Expected shape: a name, a 40-digit hex hash, a date with a time, and a run of digits after the
  // last colon.
  EXPECT_TRUE(std::regex_match(v, std::regex(R"(ostrid:[0-9a-f]{40}:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d+)"))) << v;
  std::string seconds = v.substr(v.rfind(':') + 1);
  EXPECT_FALSE(seconds.empty());
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos);
  // The date's own colons: the fourth ":" piece is not the build time.
  auto pieces = split(v, ':');
  // The time's own two colons split it too, giving six pieces: name, hash, date with hour,
  // minutes, seconds, build time.
  ASSERT_EQ(pieces.size(), 6u) << v;
  // pieces[3] holds the minutes, so taking the fourth piece instead of the last would read the
  // wrong value.
  EXPECT_NE(pieces[3], seconds);
}

TEST(Redact, MasksRegisteredValuesAndTheMachineKey) {
  tarn::add_log_secret("registered-secret-1");
  tarn::add_log_secret("registered-secret-1-longer");
  tarn::add_log_secret("abc");  // too short to mask
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"pw registered-secret-1 twice registered-secret-1", "pw *** twice ***"},
      {"registered-secret-1-longer", "***"},
      {"abc", "abc"},
      {"{\"machine_api_key\":\"0123abcd\",\"x\":1}", "{\"machine_api_key\":\"***\",\"x\":1}"},
      {"curl -d '{\\\"machine_api_key\\\": \\\"k3y\\\"}'", "curl -d '{\\\"machine_api_key\\\": \\\"***\\\"}'"},
      {"?machine_api_key=k3y&a=b", "?machine_api_key=***&a=b"},
      {"machine_api_key", "machine_api_key"},
  };
  // The longer secret is masked whole, with no "-longer" tail left by the shorter one. The
  // machine_api_key value is masked in plain JSON, in escaped JSON inside a shell line and in a
  // query string; the bare key with no value is left alone.
  for (const auto& c : cases) EXPECT_EQ(tarn::redact(c.in), c.out) << c.in;
}

TEST(Redact, RunnersMaskTheMachineKeyInTheirLogLines) {
  runner_test::LogCapture log;
  // The returned output keeps the key; only the log lines are masked.
  EXPECT_EQ(tarn::cexec("echo '{\"machine_api_key\":\"k-9c1f\"}'", true), "{\"machine_api_key\":\"k-9c1f\"}\n");
  EXPECT_EQ(log.text().find("k-9c1f"), std::string::npos) << log.text();
  // Two masked occurrences are expected: one in the logged command and one in its logged output.
  EXPECT_EQ(log.count("\"machine_api_key\":\"***\""), 2u) << log.text();  // the command and its output
}

class DockerCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rig::temp_dir("dockercopy");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { rig::sh("rm -rf '" + dir_ + "'"); }
  std::string dir_;
};

// No engine needed: a rejected or quoted destination never reaches the shell
// as syntax.
TEST_F(DockerCopy, HostileDestinationsRunNothing) {
  // This marker file would appear only if some part of a destination ran as shell syntax.
  const std::string mark = dir_ + "/ran";
  const std::string local = dir_ + "/local";
  runner_test::LogCapture log;
  // A semicolon, a command substitution and a missing colon in the instance part must all be
  // rejected, and the local file must not be written.
  tarn::docker_copy("text", local, "C.1;touch " + mark + ":/x");
  tarn::docker_copy("text", local, "$(touch " + mark + "):/x");
  tarn::docker_copy("text", local, "no-colon");
  EXPECT_EQ(log.count("docker_copy: rejected instance name"), 3u) << log.text();
  EXPECT_NE(::access(local.c_str(), F_OK), 0) << "a rejected copy wrote its local file";
  // A checked name (of no container) with a hostile path inside: quoted.
  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  tarn::docker_copy("text", local, name + ":/x;touch " + mark);
  tarn::docker_copy("text", local, name + ":/x$(touch " + mark + ")");
  EXPECT_EQ(runner_test::read_file(local), "text");
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a destination ran as a command";
}

TEST_F(DockerCopy, CopiesIntoTheInstanceRig) {
  REQUIRE_RIG();
  const std::string image = rig::get("OSTRID_TEST_IMAGE");
  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  ASSERT_EQ(rig::sh("docker create --name " + name + " " + image + " sleep 600 >/dev/null"), 0);
  ASSERT_EQ(rig::sh("docker start " + name + " >/dev/null"), 0);
  // Quotes and $(...) in the content check that it is copied byte for byte and not evaluated; the
  // space in the local path checks that the path is quoted too.
  const std::string content = "line one\n'quoted' $(not run)\n";
  tarn::docker_copy(content, dir_ + "/with space", name + ":/tmp/copied");
  std::string inside;
  EXPECT_EQ(rig::sh("docker exec " + name + " cat /tmp/copied", &inside), 0);
  EXPECT_EQ(inside, content);
  EXPECT_EQ(runner_test::read_file(dir_ + "/with space"), content);  // the local file stays
  // Removes the container whatever the outcome, with its output discarded.
  rig::sh("docker rm -f " + name + " >/dev/null 2>&1");
}

}  // namespace
