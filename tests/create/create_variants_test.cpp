// The setup-layer and VM runner variants on the rig's engine and registry:
// ssh and direct-notebook instances get the derived image, root as their
// user, the launch script byte for byte and a private forward key; a failed
// /.launch copy or base pull leaves no container; a VM runner is created from
// a stand-in runner image and its labels read back by the instance list.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "create/Create_plan.h"
#include "create/half_made.h"
#include "foundation/proc_stat.h"
#include "instances/OstridList.h"
#include "instances/setup_scripts.h"
#include "tests/create/create_support.h"

namespace {

using ::testing::HasSubstr;
using creat_test::Caught;
using creat_test::GpuDouble;
using creat_test::ScopedEnv;
using nlohmann::json;

const std::string kStandins = std::string(OSTRID_SOURCE_DIR) + "/tests/instances/data/setup/";

std::string copy_out(const std::string& name, const std::string& path, const std::string& dir, mode_t* mode) {
  const std::string local = dir + "/copied";
  ::unlink(local.c_str());
  if (rig::run({"docker", "cp", name + ":" + path, local}) != 0) return "(no copy)";
  struct stat st {};
  if (mode && ::stat(local.c_str(), &st) == 0) *mode = st.st_mode & 07777;
  return rig::read_file(local);
}

// The anonymous volumes (64 hexadecimal digits) that no container uses.
std::set<std::string> unused_anonymous_volumes() {
  std::string out;
  rig::sh("docker volume ls -q --filter dangling=true", &out);
  static const std::regex anonymous("[0-9a-f]{64}");
  std::set<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, anonymous)) found.insert(line);
  return found;
}

class VariantsRig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    ASSERT_TRUE(cwd_.ok());
    state_ = std::make_unique<ScopedEnv>("OSTRID_STATE_ROOT", cwd_.path());
    ::mkdir((cwd_.path() + "/diag").c_str(), 0755);
    res_.cpus_ = rig::engine_cpus();
  }
  void TearDown() override { state_.reset(); }

  tarn::OstridCreate context(const std::string& diag) {
    return creat_test::make_context(caught_, std::make_shared<GpuDouble>(), diag);
  }
  tarn::Container instance(const std::string& image, const std::string& runtype) {
    tarn::Container c;
    c.name_ = guard_.instance_name();
    c.base_image_ = image;
    c.image_runtype_ = runtype;
    c.image_login_ = creat_test::rig_login();
    c.SSHpubkey_ = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDx test@host";
    c.port_first_ = 40000;
    c.port_last_ = 40099;
    c.forwarder_.host_ = "fwd.example";
    c.forwarder_.port_ = 2222;
    c.forwarder_.jupyter_path_ = "/jm/abc/xyz";
    c.forwarder_.key_ = "-----BEGIN KEY-----\nsecret\n-----END KEY-----\n";
    return c;
  }
  tarn::ContainerResult inject(const tarn::Container& c, const std::string& diag) {
    auto oc = context(diag);
    return oc.docker_create_injection(tarn::ContainerResult::failed(tarn::CFailureResult{tarn::CStartFailure, 0, 0, 50}),
                                      c, res_, tarn::derived_image_name(c.base_image_, c.image_runtype_), 0,
                                      {{"TARN_DEVICE_IDXS", "0"}}, 0.5, 2048, 1945, 2780, {0});
  }

  rig::InTempDir cwd_{"variants-rig"};
  rig::DockerGuard guard_;
  std::shared_ptr<Caught> caught_ = std::make_shared<Caught>();
  tarn::Resources res_{1, 4ULL << 30, 2, nullptr, nullptr, 43000, 43099};
  std::unique_ptr<ScopedEnv> state_;
};

TEST_F(VariantsRig, SetupLayerInstancesGetTheirLaunchScriptAndForwardFiles) {
  const std::string base =
      rig::get("OSTRID_REGISTRY") + "/ostrid-test/inject-" + std::to_string(rig::unique_instance_number()) + ":1";
  std::map<std::string, std::string> files;
  for (const char* f : {"apt-get", "pip", "python3", "jupyter"}) files[f] = rig::read_file(kStandins + f);
  std::string why;
  ASSERT_TRUE(creat_test::push_image(guard_, base,
                                     "FROM " + rig::get("OSTRID_TEST_IMAGE_BASH") +
                                         "\nCOPY apt-get pip python3 jupyter /usr/local/bin/\nVOLUME /data\n",
                                     files, &why))
      << why;
  const std::string diag = cwd_.path() + "/diag";
  for (const char* runtype : {"ssh", "jupyter_direc"}) {
    SCOPED_TRACE(runtype);
    auto c = instance(base, runtype);
    const bool onstart = std::string(runtype) == "ssh";
    if (onstart) c.onstart_init_ = "echo started $(date)\n";
    const std::string tag = tarn::derived_image_name(base, runtype);
    guard_.image(tag);
    auto r = inject(c, diag);
    ASSERT_EQ(r.state, 0) << caught_->of(c.name_);
    std::string out;
    ASSERT_EQ(rig::run({"docker", "inspect", "--type", "container", c.name_}, &out), 0);
    json j = json::parse(out)[0];
    EXPECT_EQ(j["Config"]["User"], "root");
    // Created from the derived image by its id, labelled with its name.
    std::string tag_id;
    ASSERT_EQ(rig::run({"docker", "image", "inspect", "--format", "{{.Id}}", tag}, &tag_id), 0);
    EXPECT_EQ(j["Config"]["Image"], tag_id.substr(0, tag_id.find('\n')));
    EXPECT_EQ(j["Image"], j["Config"]["Image"]);
    EXPECT_EQ(j["Config"]["Labels"]["ostrid.image"], tag);
    // Unfinished until /.launch is in: the label names the creation that
    // made it, so a later attempt can tell whether it still runs.
    auto self = tarn::read_proc_stat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(j["Config"]["Labels"]["ostrid.creation"],
              std::to_string(::getpid()) + ":" + std::to_string(self->start_ticks) + ":" + tarn::boot_id());
    EXPECT_EQ(copy_out(c.name_, "/.launch", cwd_.path(), nullptr), tarn::compose_launch_script(c, tarn::console_host({})));
    // The instance pass finds it finished in its writable layer, and starts it.
    tarn::Container listed = j.get<tarn::Container>();
    listed.writeable_path_ = tarn::OstridList::get_container_writeable_path(j);
    ASSERT_FALSE(listed.writeable_path_.empty());
    EXPECT_EQ(tarn::launch_in(listed, [](const std::vector<std::string>& argv) {
                ADD_FAILURE() << "docker asked: " << argv[1];
                return tarn::ExecOut{};
              }),
              tarn::Launch::present);
    EXPECT_EQ(tarn::making_of(listed), tarn::Making::finished);
    // The container never ran, yet every forwarding file is root's alone.
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"/etc/forward_key", c.forwarder_.key_},
             {"/etc/forward_id", "abc"},
             {"/etc/forward_host", "fwd.example"},
             {"/etc/forward_port", "2222"}}) {
      mode_t mode = 0;
      EXPECT_EQ(copy_out(c.name_, path, cwd_.path(), &mode), content) << path;
      EXPECT_EQ(mode, 0600u) << path;
    }
    mode_t mode = 0;
    EXPECT_EQ(copy_out(c.name_, "/root/onstart.sh", cwd_.path(), &mode), onstart ? c.onstart_init_ : "(no copy)");
    if (onstart) {
      EXPECT_EQ(mode, 0600u);
    }
    std::string left;
    rig::sh("ls -A " + diag + " | grep forward_key", &left);
    EXPECT_EQ(left, "") << "the key's scratch file stayed";
  }

  // The launch script cannot be copied: the new container goes again, and
  // the volume docker made for the image's VOLUME with it.
  const auto unused_before = unused_anonymous_volumes();
  auto c = instance(base, "ssh");
  auto r = inject(c, cwd_.path() + "/no-such-directory");
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.failure.type, tarn::CStartFailure);
  EXPECT_EQ(rig::run({"docker", "inspect", "--type", "container", c.name_}), 1) << "container left without /.launch";
  EXPECT_THAT(caught_->posts.back()["error_msg"].get<std::string>(), HasSubstr("launch script"));
  // Another test's volume may be unused on its way out for a moment; a
  // volume left behind stays.
  std::set<std::string> left;
  for (int i = 0; i < 100; ++i) {
    left.clear();
    for (const auto& v : unused_anonymous_volumes())
      if (!unused_before.count(v)) left.insert(v);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(left.empty()) << "volume left: " << *left.begin();
  for (const auto& v : left) rig::run({"docker", "volume", "rm", v});

  // A base that cannot be pulled: docker's text reaches the owner.
  auto missing = instance(rig::get("OSTRID_REGISTRY") + "/ostrid-test/missing-" +
                              std::to_string(rig::unique_instance_number()) + ":1",
                          "ssh");
  r = inject(missing, diag);
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.failure.type, tarn::CBuildFailure);
  EXPECT_THAT(caught_->of(missing.name_), HasSubstr("manifest"));
  EXPECT_EQ(rig::run({"docker", "inspect", "--type", "container", missing.name_}), 1);
}

// A placeholder /dev/kvm for the runner's device argument, made only when
// the host has none and removed after.
struct KvmPlaceholder {
  bool made = false;
  KvmPlaceholder() {
    struct stat st {};
    if (::stat("/dev/kvm", &st) == 0) return;
    made = ::mknod("/dev/kvm", S_IFCHR | 0660, makedev(10, 232)) == 0;
  }
  ~KvmPlaceholder() {
    if (made) ::unlink("/dev/kvm");
  }
};

// The runner's environment reaches docker as "--env NAME" with the value in
// docker's own environment, which both clients read (Debian's 20.10 and a
// newer one), request keys included: the names of what the runner attaches.
TEST_F(VariantsRig, VmRunnerFromTheStandInRunnerImage) {
  const std::string runner =
      rig::get("OSTRID_REGISTRY") + "/ostrid-test/kvm-runner-" + std::to_string(rig::unique_instance_number()) + ":1";
  std::string why;
  ASSERT_TRUE(creat_test::push_image(guard_, runner,
                                     "FROM " + rig::get("OSTRID_TEST_IMAGE") +
                                         "\nCOPY entry.sh /entry.sh\nENTRYPOINT [\"/entry.sh\"]\n",
                                     {{"entry.sh", "#!/bin/sh\necho \"$@\" > /root/logs_mount/runner-args\n"
                                                   "exec sleep 1000\n"}},
                                     &why))
      << why;
  KvmPlaceholder kvm;
  const std::string debian_client = "/usr/bin/docker";
  struct stat client {};
  ASSERT_EQ(::stat(debian_client.c_str(), &client), 0) << "Debian's docker client is not installed";
  for (const std::string& docker : {std::string("docker"), debian_client}) {
    SCOPED_TRACE(docker);
    // The creation runs the docker first on PATH.
    rig::TempDir bin("vm-client");
    ASSERT_FALSE(bin.path.empty());
    if (docker != "docker") {
      ASSERT_EQ(::symlink(docker.c_str(), (bin.path + "/docker").c_str()), 0);
    }
    ScopedEnv path("PATH", bin.path + ":" + rig::get("PATH"));

    auto c = instance(runner, "ssh");
    c.storage_size_ = 100;
    auto oc = context(cwd_.path() + "/diag");
    // Names the container's environment refuses, which the runner's entry
    // program must not read either.
    const std::vector<std::string> refused{"TARN_DEVICE_IDXS=0,1,2", "A\nTARN_DEVICE_IDXS", "--drive=file=/dev/sda",
                                           "-v V.3:/data:ro"};
    const std::map<std::string, std::string> requests{{"-v V.2:/data", "1"}, {"-n u-1-x", ""}, {"-h", "box-1"}};
    std::map<std::string, std::string> env{{"TARN_DEVICE_IDXS", "0"}, {"-p 8080:8080/udp", "1"}};
    for (const auto& n : refused) env[n] = "x";
    env.insert(requests.begin(), requests.end());
    auto r = oc.docker_create_vm({}, c, res_, 0, env, 0.5, 4096, {0});
    ASSERT_EQ(r.state, 0) << caught_->of(c.name_);
    struct stat st {};
    EXPECT_EQ(::stat((cwd_.path() + "/data/" + c.name_).c_str(), &st), 0) << "no log directory";

    tarn::OstridList list;
    auto it =
        std::find_if(list.conts.begin(), list.conts.end(), [&](const tarn::Container& x) { return x.name_ == c.name_; });
    ASSERT_NE(it, list.conts.end());
    EXPECT_TRUE(tarn::is_vm(*it));
    EXPECT_EQ(it->labels_["tarn.vm.wait_ssh"], "y");
    EXPECT_EQ(it->labels_["tarn.vm.memory_reservation"], std::to_string(static_cast<int>(4096 * 0.5 * 0.9)));
    std::map<std::string, std::string> ports;
    for (const auto& [k, v] : it->labels_)
      if (k.rfind("ostrid.vm.port.", 0) == 0) ports[v] = k.substr(15);
    ASSERT_EQ(ports.count("22/tcp"), 1u) << "no host port for the guest's ssh";
    ASSERT_EQ(ports.count("8080/udp"), 1u);
    EXPECT_NE(ports["22/tcp"], ports["8080/udp"]);

    std::string out;
    ASSERT_EQ(rig::run({"docker", "inspect", "--type", "container", c.name_}, &out), 0);
    const json inspected = json::parse(out)[0];
    const json& args = inspected["Args"];
    auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    EXPECT_TRUE(has("--tcp=" + ports["22/tcp"] + "-:22")) << args.dump();
    EXPECT_TRUE(has("--udp=" + ports["8080/udp"] + "-:8080")) << args.dump();
    EXPECT_TRUE(has("file=ubuntu.img,type=qcow2,device=disk,resize=100"));
    EXPECT_TRUE(has("--ssh-user"));
    EXPECT_TRUE(has("--env") && has("TARN_DEVICE_IDXS=0"));
    std::vector<std::string> device_idxs;
    for (const auto& a : args) {
      const std::string s = a.get<std::string>();
      if (s.find("TARN_DEVICE_IDXS") != std::string::npos) device_idxs.push_back(s);
      for (const auto& n : refused) EXPECT_EQ(s.find(n), std::string::npos) << "runner argument " << s;
    }
    EXPECT_EQ(device_idxs, std::vector<std::string>{"TARN_DEVICE_IDXS=0"});
    // The request keys, in the runner container's environment and among the
    // runner's arguments.
    const json& container_env = inspected["Config"]["Env"];
    for (const auto& [name, value] : requests) {
      const std::string entry = name + "=" + value;
      EXPECT_NE(std::find(container_env.begin(), container_env.end(), entry), container_env.end())
          << entry << " in " << container_env.dump();
      EXPECT_TRUE(has(entry)) << entry << " in " << args.dump();
    }
    for (const auto& e : container_env)
      for (const auto& n : refused) EXPECT_EQ(e.get<std::string>().find(n), std::string::npos) << e;
  }
}

}  // namespace
