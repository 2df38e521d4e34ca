// How instance environment reaches docker: names on the command line, values
// in the docker program's own environment, the names docker itself reads in
// an env file on its standard input, and the variables neither can carry
// refused with a log line that never shows the value.
#include "create/instance_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
}

TEST(InstanceEnv, WhatNeitherWayCarriesIsRefusedByName) {
  struct Case {
    std::string name, value, why;
  } cases[] = {
      {"", "v-empty-name", "a name that cannot be set"},
      {"A=B", "v-equals", "a name that cannot be set"},
      {std::string("N\0X", 3), "v-nul-name", "a name that cannot be set"},
      {"NUL", std::string("secret\0tail", 11), "a NUL byte in the value"},
      {"PATH", "two\nlines", "a line end"},
      {"HOME", "/root\r", "trailing carriage return"},
      {"LD_A B", "v-blank", "white space in the name"},
      {"TMPDIR", "\xff\xfe", "not UTF-8"},
      {"XDG_DATA", std::string(70000, 'x'), "too long"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    rig::LogCapture log;
    auto e = tarn::instance_env("C.3", {{k.name, k.value}, {"KEPT", "k"}});
    EXPECT_EQ(e.refused, V{k.name});
    EXPECT_EQ(e.args, (V{"--env", "KEPT"}));
    EXPECT_EQ(e.child_env, (M{{"KEPT", "k"}}));
    EXPECT_EQ(e.env_file, "");
    const std::string text = log.text();
    EXPECT_NE(text.find("!C.3 environment variable " + k.name + " refused: "), std::string::npos) << text;
    EXPECT_NE(text.find(k.why), std::string::npos) << text;
    EXPECT_EQ(text.find(k.value.substr(0, 6)), std::string::npos) << "the value reached the log";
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

}  // namespace
