// How instance environment reaches docker: names on the command line, values
// in the docker program's own environment, the names docker itself reads in
// an env file on its standard input, and the variables neither can carry
// refused with a log line that never shows the value.
#include "create/instance_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/private_files.h"
#include "foundation/strutil.h"
#include "tests/create/create_support.h"
#include "tests/support/log_capture.h"

namespace {

using V = std::vector<std::string>;
using M = std::map<std::string, std::string>;

TEST(InstanceEnv, ValuesNeverReachTheArguments) {
  const M env{{"A", "1"},
              {"MULTI", "first line\nsecond line\n"},
              {"odd-name.x", "v"},
              {"EMPTY", ""},
              {"HF_TOKEN", "hf_secret \t\r\x01 value"}};
  auto e = tarn::instance_env("C.1", env);
  EXPECT_EQ(e.args, (V{"--env", "A", "--env", "EMPTY", "--env", "HF_TOKEN", "--env", "MULTI", "--env", "odd-name.x"}));
  EXPECT_EQ(e.child_env, env);
  EXPECT_EQ(e.env_file, "");
  EXPECT_TRUE(e.refused.empty());
  EXPECT_EQ(e.accepted, (V{"A", "EMPTY", "HF_TOKEN", "MULTI", "odd-name.x"}));
}

TEST(InstanceEnv, NamesDockerReadsGoThroughTheEnvFile) {
  const M env{{"PATH", "/opt/conda/bin:/usr/bin"},
              {"DOCKER_HOST", "tcp://127.0.0.1:9"},
              {"LD_PRELOAD", "/var/lib/docker/overlay2/x/diff/evil.so"},
              {"http_proxy", "http://user:pw@proxy:3128"},
              {"GOMAXPROCS", "1"},
              {"PLAIN", "p"}};
  auto e = tarn::instance_env("C.2", env);
  EXPECT_EQ(e.args, (V{"--env", "PLAIN", "--env-file", "/dev/stdin"}));
  EXPECT_EQ(e.child_env, (M{{"PLAIN", "p"}}));
  EXPECT_EQ(e.env_file,
            "DOCKER_HOST=tcp://127.0.0.1:9\nGOMAXPROCS=1\nLD_PRELOAD=/var/lib/docker/overlay2/x/diff/evil.so\n"
            "PATH=/opt/conda/bin:/usr/bin\nhttp_proxy=http://user:pw@proxy:3128\n");
  EXPECT_EQ(e.accepted, (V{"DOCKER_HOST", "GOMAXPROCS", "LD_PRELOAD", "PATH", "PLAIN", "http_proxy"}));
}

// The refusal names the variable quoted, with its control characters
// escaped: no name starts a log line of its own.
TEST(InstanceEnv, WhatNeitherWayCarriesIsRefusedByName) {
  struct Case {
    std::string name, value, why, logged;
  } cases[] = {
      {"", "v-empty-name", "a name that cannot be set", "\"\""},
      {"A=B", "v-equals", "a name that cannot be set", "\"A=B\""},
      {std::string("N\0X", 3), "v-nul-name", "a name that cannot be set", "\"N\\u0000X\""},
      {"NUL", std::string("secret\0tail", 11), "a NUL byte in the value", "\"NUL\""},
      {"PATH", "two\nlines", "a line end", "\"PATH\""},
      {"HOME", "/root\r", "trailing carriage return", "\"HOME\""},
      {"LD_A B", "v-blank", "white space in the name", "\"LD_A B\""},
      {"TMPDIR", "\xff\xfe", "not UTF-8", "\"TMPDIR\""},
      {"XDG_DATA", std::string(70000, 'x'), "too long", "\"XDG_DATA\""},
      // Control characters in a name, on the env-file way and the --env way.
      {"LD_X\nMACHINE_SECRET\nLD_Y", "v-lines", "a control character in the name",
       "\"LD_X\\nMACHINE_SECRET\\nLD_Y\""},
      {"FOO\nMACHINE_SECRET", "v-line", "a control character in the name", "\"FOO\\nMACHINE_SECRET\""},
      {"DOCKER_X\r", "v-cr", "a control character in the name", "\"DOCKER_X\\r\""},
      {"A\tB", "v-tab", "a control character in the name", "\"A\\tB\""},
      {"A\x7f", "v-del", "a control character in the name", "\"A\\u007f\""},
      {"A\x01Z", "v-soh", "a control character in the name", "\"A\\u0001Z\""},
      {"\x1b[2JPATH", "v-esc", "a control character in the name", "\"\\u001b[2JPATH\""},
      // The VM runner reads its copy as arguments: no name is an option there.
      {"--drive", "v-option", "a name that starts with \"-\"", "\"--drive\""},
      {"-v x:y", "v-request", "a name that starts with \"-\"", "\"-v x:y\""},
      {"--drive=file=/dev/sda", "v-option-eq", "a name that cannot be set", "\"--drive=file=/dev/sda\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why + " " + k.logged);
    rig::LogCapture log;
    auto e = tarn::instance_env("C.3", {{k.name, k.value}, {"KEPT", "k"}});
    EXPECT_EQ(e.refused, V{k.name});
    EXPECT_EQ(e.accepted, V{"KEPT"});
    EXPECT_EQ(e.args, (V{"--env", "KEPT"}));
    EXPECT_EQ(e.child_env, (M{{"KEPT", "k"}}));
    EXPECT_EQ(e.env_file, "");
    const std::string text = log.text();
    EXPECT_NE(text.find("!C.3 environment variable " + k.logged + " refused: "), std::string::npos) << text;
    EXPECT_NE(text.find(k.why), std::string::npos) << text;
    EXPECT_EQ(text.find(k.value.substr(0, 6)), std::string::npos) << "the value reached the log";
    for (const auto& line : split(text, '\n'))
      EXPECT_TRUE(line.empty() || line.find("!C.3") != std::string::npos) << "a line of its own: " << line;
  }
}

// The request keys of a volume, a network and a host name reach a VM
// runner, which attaches what they name itself, in their checked shapes
// only; a container instance's creation has read its own out of the map, so
// what is left there is refused. No other name that starts with "-" reaches
// either.
TEST(InstanceEnv, RequestKeysReachOnlyAVmRunner) {
  const std::string dash = "a name that starts with \"-\"";
  const std::string volume = "a volume request other than";
  struct Case {
    std::string name, value, vm_refusal;  // empty: a VM runner takes it
  } cases[] = {
      {"-v V.2:/data", "1", ""},
      {"-v V.12:/data//x_y.z", "", ""},
      {"-n u-1-x", "", ""},
      {"-n u-17-a.b_c-d", "v", ""},
      {"-h", "box-1", ""},
      {"-h", "", ""},
      {"-v V.2:/data:ro", "1", volume},
      {"-v /mnt/x:/data", "1", volume},
      {"-v V.2:data", "1", volume},
      {"-v V.2:/da ta", "1", volume},
      {"-v V.2:/data/../etc", "1", volume},
      {"-v V.2:/", "1", volume},
      {"-v V.2a:/data", "1", volume},
      {"-v xV.2:/data", "1", volume},
      {"-v /mnt/V.2:/data", "1", volume},
      {"-v V.2", "1", volume},
      {"-n u-1-", "", "a network request without a network name"},
      {"-n bad", "", "a network request without a network name"},
      {"-n u-1-x y", "", "a network request without a network name"},
      {"-h", "box\nother", "a control character in the host name"},
      {"-h", "box\r", "a control character in the host name"},
      {"-h x", "box", dash},
      {"-hostname", "box", dash},
      {"-vV.2:/data", "1", dash},
      {"-p 8080:8080/tcp", "1", dash},
      {"--drive", "file=/dev/sda", dash},
      {"-", "x", dash},
      // The rules of every name hold for request keys too.
      {"-n u-1-x=y", "", "a name that cannot be set"},
      {"-v V.2:/data\n", "1", volume},
      {"-n u-1-x\nKEPT", "", "a network request without a network name"},
      {"-h", std::string("a\0b", 3), "a control character in the host name"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.name) + " = " + ::testing::PrintToString(k.value));
    const M env{{k.name, k.value}, {"KEPT", "k"}};
    {
      rig::LogCapture log;
      auto e = tarn::instance_env("C.4", env);
      EXPECT_EQ(e.refused, V{k.name});
      EXPECT_EQ(e.accepted, V{"KEPT"});
      EXPECT_EQ(e.args, (V{"--env", "KEPT"}));
      // Only a name that cannot be set at all is refused for that first.
      const std::string why = k.name.find('=') != std::string::npos ? "a name that cannot be set" : dash;
      EXPECT_NE(log.text().find("refused: " + why), std::string::npos) << log.text();
    }
    rig::LogCapture log;
    auto e = tarn::instance_env("C.4", env, tarn::RequestKeys::vm_runner);
    EXPECT_EQ(e.env_file, "");
    if (k.vm_refusal.empty()) {
      EXPECT_EQ(e.refused, V{});
      EXPECT_EQ(e.accepted, (V{k.name, "KEPT"}));
      // The name on docker's command line, the value beside it.
      EXPECT_EQ(e.args, (V{"--env", k.name, "--env", "KEPT"}));
      EXPECT_EQ(e.child_env, env);
      EXPECT_EQ(tarn::vm_request_key_problem(k.name, k.value), nullptr);
    } else {
      EXPECT_EQ(e.refused, V{k.name});
      EXPECT_EQ(e.accepted, V{"KEPT"});
      EXPECT_EQ(e.args, (V{"--env", "KEPT"}));
      EXPECT_EQ(e.child_env, (M{{"KEPT", "k"}}));
      EXPECT_NE(log.text().find("refused: " + k.vm_refusal), std::string::npos) << log.text();
    }
  }
}

TEST(InstanceEnv, NamesDockerReads) {
  for (const char* n : {"PATH", "path", "HOME", "DOCKER_CONFIG", "docker_api_version", "LD_LIBRARY_PATH", "GCONV_PATH",
                        "GLIBC_TUNABLES", "HTTPS_PROXY", "no_proxy", "SSL_CERT_FILE", "BUILDKIT_PROGRESS",
                        "BUILDX_CONFIG", "OTEL_EXPORTER_OTLP_ENDPOINT", "GODEBUG", "XDG_RUNTIME_DIR", "TMPDIR",
                        "RES_OPTIONS", "MALLOC_ARENA_MAX", "GETCONF_DIR", "NIS_PATH", "RESOLV_HOST_CONF"})
    EXPECT_TRUE(tarn::docker_reads_name(n)) << n;
  for (const char* n : {"HF_TOKEN", "CONTAINER_API_KEY", "GOPATH", "GOOGLE_CREDENTIALS", "PATHS", "MYPATH", "LANG",
                        "TZ", "JUPYTER_TOKEN", "SSH_PUBLIC_KEY", "NVIDIA_VISIBLE_DEVICES"})
    EXPECT_FALSE(tarn::docker_reads_name(n)) << n;
}

// On the real engine, through the creation's own argument list: a name with
// line ends, on the env-file way or the --env way, copies nothing of the
// daemon's environment into the instance, and the instance's other
// variables still arrive.
TEST(InstanceEnvRig, ANameWithLineEndsCopiesNothingOfTheDaemonsEnvironment) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  const std::string name = guard.instance_name();
  // A variable of the daemon's own environment, which its docker programs
  // inherit.
  const std::string secret = "OSTRID_DAEMON_SECRET_" + tarn::random_hex(4);
  ASSERT_EQ(::setenv(secret.c_str(), "daemon-only", 1), 0);
  struct Unset {
    std::string n;
    ~Unset() { ::unsetenv(n.c_str()); }
  } unset{secret};

  tarn::Container c;
  c.name_ = name;
  tarn::CreateArgsInput in;
  in.device_args = V{};
  in.port_args = [](tarn::env_t&, const tarn::portreqlist_t&, const tarn::portreqlist_t&) { return V{}; };
  in.api_key = "apikey";
  const tarn::env_t env{{"LD_X\n" + secret + "\nLD_Y", "x"},
                        {"FOO\n" + secret, "y"},
                        {"PLAIN", "p"},
                        {"LD_LIBRARY_PATH", "/opt/lib"},
                        {"MULTI", "one\ntwo"}};
  auto r = tarn::docker_create_args(c, env, tarn::CreateShare{1, 1024, 512, 512, 1}, in);
  ASSERT_FALSE(r.error) << *r.error;
  const auto j = creat_test::create_and_inspect(r, name);
  ASSERT_TRUE(j.is_object());
  const auto got = j["Config"]["Env"];
  for (const auto& e : got) {
    EXPECT_EQ(e.get<std::string>().find(secret), std::string::npos) << e;
    EXPECT_EQ(e.get<std::string>().find("daemon-only"), std::string::npos) << e;
  }
  for (const std::string want : {"PLAIN=p", "LD_LIBRARY_PATH=/opt/lib", "MULTI=one\ntwo", "CONTAINER_API_KEY=apikey"})
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << " in " << got.dump();
}

}  // namespace
