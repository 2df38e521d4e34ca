// The creation driver on the rig's engine and registry: an args instance
// created with a fetched login and every environment value in place, the
// ports and copy access of the next instance, failures that leave no
// container, two attempts of one instance racing while one of them is
// killed, a half-made container made again, a directory two creations name,
// and image volumes that need a project quota.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "create/Create_plan.h"
#include "create/create_args.h"
#include "create/create_steps.h"
#include "foundation/private_files.h"
#include "foundation/proc_stat.h"
#include "foundation/strutil.h"
#include "instances/lifecycle.h"
#include "tests/create/create_support.h"
#include "tests/support/creators.h"
#include "tests/support/web_standin.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using creat_test::Caught;
using creat_test::exhausted;
using creat_test::GpuDouble;
using creat_test::ScopedEnv;
using nlohmann::json;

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
