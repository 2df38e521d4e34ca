/*
 * Checks how docker_create_args turns a container, its environment map and a resource share into a
 * docker create argument list, with values kept out of the list and carried in a separate child
 * environment. Port assignment and the volume listing command are injected through
 * CreateArgsInput, so unit cases record what they receive and answer fixed results without an
 * engine. limit_args and api_key_of are checked against hand-worked numbers and md5sum. The final
 * fixture runs the list against a real engine and reads the created container back through
 * inspection.
 */
#include "create/create_args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "create/create_steps.h"
#include "tests/create/create_support.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using tarn::CreateArgsInput;
using tarn::CreateShare;
using tarn::env_t;
using tarn::ExecOut;
using V = std::vector<std::string>;

// Every test container gets this fixed key, which comes back as the SSH_PUBLIC_KEY value in
// child_env and in the rig container's environment.
tarn::Container instance(const std::string& name) {
  tarn::Container c;
  c.name_ = name;
  c.SSHpubkey_ = "ssh-ed25519 AAAA test@host";
  return c;
}

// Records the port requests it is given and answers fixed port arguments.
struct Ports {
  tarn::portreqlist_t tcp, udp;
  int calls = 0;
  // The lambda captures this, so the Ports object must outlive every call through in.port_args;
  // the TARN_TCP_PORT_22 value it writes into env later shows up as an --env name.
  auto fn() {
    return [this](env_t& env, const tarn::portreqlist_t& t, const tarn::portreqlist_t& u) {
      ++calls;
      tcp = t;
      udp = u;
      env["TARN_TCP_PORT_22"] = "40022";
      return V{"-p", "40022:22/tcp"};
    };
  }
};

TEST(CreateArgs, PartExampleExactList) {
  auto c = instance("C.1234");
  c.storage_size_ = 20;
  // Keys such as "-p 22:22" and "-p 53:53/udp" are expected to become port requests {22,1} and
  // {53,1} rather than arguments, and "-h" becomes --hostname.
  env_t env{{"-p 22:22", "1"}, {"-p 53:53/udp", "1"}, {"-h", "box"}, {"ZED", "z"}, {"TARN_CONTAINER_USER", "1000"}};
  CreateShare share{0.25, 16384, 15564, 31457, 32};
  Ports ports;
  CreateArgsInput in;
  in.config_arg = "--config=configs/C.1234";
  in.device_args = V{"--runtime=nvidia", "--env", "NVIDIA_VISIBLE_DEVICES=GPU-a"};
  in.port_args = ports.fn();
  in.api_key = "k";
  auto r = tarn::docker_create_args(c, env, share, in);
  ASSERT_FALSE(r.error) << *r.error;
  // Environment names follow in sorted order, each passed as a bare --env name so no value reaches
  // the list; CONTAINER_ID is the name after "C.", and with a 0.25 share of 32 CPUs --cpus is
  // 32*0.96*0.25 = 7.68 and --pids-limit is 7*256 = 1792.
  const V want{"docker", "--config=configs/C.1234", "create", "--runtime=nvidia", "--env",
               "NVIDIA_VISIBLE_DEVICES=GPU-a", "-p", "40022:22/tcp", "--hostname", "box",
               "--env", "CONTAINER_API_KEY", "--env", "CONTAINER_ID", "--env", "CONTAINER_LABEL",
               "--env", "SSH_PUBLIC_KEY", "--env", "TARN_CONTAINERLABEL",
               "--env", "TARN_CONTAINER_USER", "--env", "TARN_TCP_PORT_22", "--env", "ZED",
               "--storage-opt", "size=20G", "--shm-size", "8g", "--cpu-shares", "243", "--cpus", "7.680000",
               "--pids-limit", "1792", "--memory", "31457m", "--memory-swap", "31457m", "--memory-reservation",
               "15564m", "--name", "C.1234", "--stop-timeout", "0", "--user", "1000"};
  EXPECT_EQ(r.argv, want);
  // The values travel beside the list, for the docker program's environment.
  EXPECT_EQ(r.child_env, (env_t{{"CONTAINER_API_KEY", "k"},
                                {"CONTAINER_ID", "1234"},
                                {"CONTAINER_LABEL", "C.1234"},
                                {"SSH_PUBLIC_KEY", "ssh-ed25519 AAAA test@host"},
                                {"TARN_CONTAINERLABEL", "C.1234"},
                                {"TARN_CONTAINER_USER", "1000"},
                                {"TARN_TCP_PORT_22", "40022"},
                                {"ZED", "z"}}));
  EXPECT_EQ(r.env_file, "");
  EXPECT_EQ(ports.tcp, (tarn::portreqlist_t{{{22, 1}}}));
  EXPECT_EQ(ports.udp, (tarn::portreqlist_t{{{53, 1}}}));
}

TEST(CreateArgs, Limits) {
  struct Case {
    CreateShare s;
    V want;
  } cases[] = {
      {{1, 1024, 972, 983, 1},
       {"--shm-size", "0g", "--cpu-shares", "972", "--cpus", "0.960000", "--pids-limit", "256", "--memory", "983m",
        "--memory-swap", "983m", "--memory-reservation", "972m"}},
      // fewer than one CPU for the share: the pids limit is still 256, never 0
      {{0.125, 4096, 100, 200, 2},
       {"--shm-size", "2g", "--cpu-shares", "121", "--cpus", "0.240000", "--pids-limit", "256", "--memory", "200m",
        "--memory-swap", "200m", "--memory-reservation", "100m"}},
  };
  // The expected values fit --cpu-shares as 972 times the fraction truncated (0.125 gives 121) and
  // shm-size as the second field divided by 2048 with integer division (1024 gives 0g, 4096 gives
  // 2g).
  for (const auto& c : cases) EXPECT_EQ(tarn::limit_args(c.s), c.want);
}

TEST(CreateArgs, EnvironmentDefaultsAndStorage) {
  auto c = instance("C.77");
  CreateArgsInput in;
  in.device_args = V{};
  Ports ports;
  in.port_args = ports.fn();
  in.api_key = "key";
  // skip_xfs in cfg, even with an empty value, drops the storage option and logs it instead of
  // emitting size=10G.
  in.cfg = {{"skip_xfs", ""}};
  c.storage_size_ = 10;
  rig::LogCapture log;
  // An explicit CONTAINER_ID wins over the one derived from the name, and an empty share with no
  // TARN_CONTAINER_USER must still give a list, only without --user.
  auto r = tarn::docker_create_args(c, {{"CONTAINER_ID", "mine"}}, {}, in);
  ASSERT_FALSE(r.error);
  auto has = [&](const std::string& a) { return std::find(r.argv.begin(), r.argv.end(), a) != r.argv.end(); };
  EXPECT_TRUE(has("CONTAINER_ID"));
  EXPECT_EQ(r.child_env["CONTAINER_ID"], "mine");
  EXPECT_FALSE(has("--storage-opt"));
  EXPECT_FALSE(has("--user"));
  EXPECT_EQ(r.argv[1], "create");  // no configuration directory
  EXPECT_NE(log.text().find("!C.77 docker_create_  creating without storage-opt! storage_size: 10"),
            std::string::npos);
}

TEST(CreateArgs, ApiKey) {
  // md5("") and md5("C.1"), as md5sum gives them
  std::string out;
  // md5sum prints the digest followed by "  -", so only the first 32 characters are compared.
  ASSERT_EQ(rig::sh("printf %s C.1 | md5sum", &out), 0);
  EXPECT_EQ(tarn::api_key_of("", "C.1"), "d47674ac2c7e54972b55dccb0338e717" + out.substr(0, 32));
  // A non-empty key still gives two 32-character halves, and its first half must no longer match
  // the empty-key digest.
  EXPECT_EQ(tarn::api_key_of("k", "C.1").size(), 64u);
  EXPECT_NE(tarn::api_key_of("k", "C.1").substr(0, 32), "d47674ac2c7e54972b55dccb0338e717");
}

// A volume root of the test's own with one empty directory that may be
// bound, and a volume listing of the test's choosing.
struct VolumeFixture {
  rig::TempDir dir{"create-args"};
  CreateArgsInput in;
  std::vector<V> listings;
  // The default answer lists only V.12 as an existing volume; failure cases replace it before the
  // first call.
  ExecOut answer{0, "{\"Driver\":\"local\",\"Name\":\"V.12\"}\n", ""};
  Ports ports;
  VolumeFixture() {
    in.device_args = V{};
    in.port_args = ports.fn();
    in.volumes.mnt_root = dir.path;
    in.volumes.mounts_file = dir.path + "/mounts";
    // Created empty before any call; the bind tests also rely on the directory e existing under
    // mnt_root.
    rig::write_file(in.volumes.mounts_file, "");
    ::mkdir((dir.path + "/e").c_str(), 0755);
    // Every volume listing goes through this runner, so listings records each command and tests
    // can count them.
    in.run = [this](const V& argv) {
      listings.push_back(argv);
      return answer;
    };
  }
};

TEST(CreateArgs, Volumes) {
  VolumeFixture f;
  // A name with the V. prefix stays a -v argument, while a host path under mnt_root becomes a
  // --mount bind with explicit src and dst keys.
  auto r = tarn::docker_create_args(instance("C.5"), {{"-v V.12:/data", "1"}, {"-v " + f.dir.path + "/e:/work", "1"}},
                                    {}, f.in);
  ASSERT_FALSE(r.error) << *r.error;
  auto at = std::find(r.argv.begin(), r.argv.end(), "-v");
  ASSERT_NE(at, r.argv.end());
  EXPECT_EQ(*(at + 1), "V.12:/data");
  at = std::find(r.argv.begin(), r.argv.end(), "--mount");
  ASSERT_NE(at, r.argv.end());
  EXPECT_EQ(*(at + 1), "type=bind,src=" + f.dir.path + "/e,dst=/work");
  // Only the named volume needs checking, and it is served by one listing filtered on the V.
  // prefix.
  ASSERT_EQ(f.listings.size(), 1u);
  EXPECT_EQ(f.listings[0], (V{"docker", "volume", "ls", "--format", "{{json .}}", "-f", "name=V."}));
}

TEST(CreateArgs, FailuresGiveNoList) {
  struct Case {
    const char* what;
    env_t env;
    std::function<void(VolumeFixture&)> prep;
    std::string message;
  } cases[] = {
      {"missing volume", {{"-v V.13:/data", "1"}}, nullptr, "Error: Requested volume does not exist: V.13"},
      {"listing fails", {{"-v V.12:/data", "1"}}, [](VolumeFixture& f) { f.answer = {1, "", "no engine"}; },
       "Error: cannot list docker volumes"},
      {"unreadable listing line", {{"-v V.12:/data", "1"}},
       [](VolumeFixture& f) { f.answer = {0, "{\"Name\":\"V.12\"}\nnot json\n", ""}; },
       "Error: cannot list docker volumes"},
      {"no device arguments", {}, [](VolumeFixture& f) { f.in.device_args.reset(); }, "Error: Internal error."},
      {"port assignment throws", {},
       [](VolumeFixture& f) {
         f.in.port_args = [](env_t&, const tarn::portreqlist_t&, const tarn::portreqlist_t&) -> V {
           throw std::runtime_error("no free port");
         };
       },
       "no free port"},
  };
  // A fresh fixture per case keeps one prep from leaking into the next; every failure must leave
  // argv empty, set error to the message and log the exception line.
  for (const auto& c : cases) {
    VolumeFixture f;
    // A null prep leaves the default listing, where V.13 is absent.
    if (c.prep) c.prep(f);
    rig::LogCapture log;
    auto r = tarn::docker_create_args(instance("C.6"), c.env, {}, f.in);
    ASSERT_TRUE(r.error) << c.what;
    EXPECT_EQ(*r.error, c.message) << c.what;
    EXPECT_TRUE(r.argv.empty()) << c.what;
    EXPECT_NE(log.text().find("!C.6 docker_create_ exception!"), std::string::npos) << c.what;
  }
}

TEST(CreateArgs, MountTextCannotCarryExtraKeys) {
  VolumeFixture f;
  // Directories whose names would add ",src=/" or "=" keys to the mount text.
  for (const std::string bad : {"e,src=", "x=y"}) {
    ::mkdir((f.dir.path + "/" + bad).c_str(), 0755);
    auto r = tarn::docker_create_args(instance("C.7"), {{"-v " + f.dir.path + "/" + bad + ":/x", "1"}}, {}, f.in);
    // A comma in the path must never let a second src key reach docker, whether the call fails or
    // not.
    for (const auto& a : r.argv) EXPECT_EQ(a.find("src=/,"), std::string::npos) << a;
    if (!r.error) {
      // the volume layer refused the request: it stays in the environment,
      // which refuses a name that starts with "-"
      EXPECT_EQ(std::find(r.argv.begin(), r.argv.end(), "--mount"), r.argv.end()) << bad;
    }
  }
  // The destination side gets the same guard: extra keys after the colon must not yield a --mount.
  auto r = tarn::docker_create_args(instance("C.7"), {{"-v " + f.dir.path + "/e:/x,src=/", "1"}}, {}, f.in);
  EXPECT_EQ(std::find(r.argv.begin(), r.argv.end(), "--mount"), r.argv.end());
}

// ------------------------------------------------------------ the real engine

class CreateArgsRig : public ::testing::Test {};

TEST_F(CreateArgsRig, CreatedAndReadBack) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  const std::string name = guard.instance_name();
  // Drops the leading "C." so the network and volume names carry the same instance number.
  const std::string n = name.substr(2);
  const std::string net = "u-" + n + "-abc", vol = "V." + n;
  ASSERT_EQ(rig::run({"docker", "network", "create", net}), 0);
  ASSERT_EQ(rig::run({"docker", "volume", "create", vol}), 0);
  // Removal sits in a destructor so it still runs when a later ASSERT returns early.
  struct Cleanup {
    std::string net, vol;
    ~Cleanup() {
      rig::run({"docker", "network", "rm", net});
      rig::run({"docker", "volume", "rm", vol});
    }
  } cleanup{net, vol};

  const int cpus = rig::engine_cpus();
  CreateShare share{0.25, 2048, 256, 512, cpus};
  CreateArgsInput in;
  in.device_args = V{};
  // No ports are requested here, so the port step can answer an empty list.
  in.port_args = [](env_t&, const tarn::portreqlist_t&, const tarn::portreqlist_t&) { return V{}; };
  in.api_key = "apikey";
  auto c = instance(name);
  auto r = tarn::docker_create_args(
      c, {{"-v " + vol + ":/data", "1"}, {"-n " + net, "1"}, {"-h", "box" + n}, {"TARN_CONTAINER_USER", "0"}}, share,
      in);
  ASSERT_FALSE(r.error) << *r.error;
  const auto j = creat_test::create_and_inspect(r, name);
  ASSERT_TRUE(j.is_object());
  const auto& h = j["HostConfig"];
  // Inspection reports sizes in bytes, so megabyte limits are compared as shifts by 20 and the 1g
  // shm size as 1 << 30.
  EXPECT_EQ(h["Memory"], 512LL << 20);
  EXPECT_EQ(h["MemorySwap"], 512LL << 20);
  EXPECT_EQ(h["MemoryReservation"], 256LL << 20);
  EXPECT_EQ(h["ShmSize"], 1LL << 30);
  EXPECT_EQ(h["CpuShares"], 243);
  // Computed in float like the --cpus value, so NanoCpus is compared within 1e3; the pids limit
  // uses the same floor of one CPU before multiplying by 256.
  const float cpu = static_cast<float>(cpus * 0.96 * 0.25);
  EXPECT_NEAR(h["NanoCpus"].get<double>(), cpu * 1e9, 1e3);
  EXPECT_EQ(h["PidsLimit"], std::max(1, static_cast<int>(cpu)) * 256);
  EXPECT_EQ(h["NetworkMode"], net);
  EXPECT_EQ(j["Config"]["Hostname"], "box" + n);
  EXPECT_EQ(j["Config"]["User"], "0");
  EXPECT_EQ(j["Config"]["StopTimeout"], 0);
  EXPECT_EQ(j["Name"], "/" + name);
  bool mounted = false;
  // The named volume must appear as a mount at /data, not only be accepted on the command line.
  for (const auto& m : j["Mounts"])
    if (m["Name"] == vol && m["Destination"] == "/data") mounted = true;
  EXPECT_TRUE(mounted) << j["Mounts"].dump();
  auto env = j["Config"]["Env"];
  // Values reach the container through docker's own environment, so Env must hold the full
  // NAME=value pairs.
  for (const std::string& want : V{"CONTAINER_ID=" + n, "CONTAINER_LABEL=" + name, "CONTAINER_API_KEY=apikey",
                                   "SSH_PUBLIC_KEY=ssh-ed25519 AAAA test@host", "TARN_CONTAINER_USER=0"})
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
}

}  // namespace
