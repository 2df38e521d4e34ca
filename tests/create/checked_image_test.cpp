// A creation runs the image it checked, on the rig's engine and registry: the
// tag of a pulled image, of a setup-layer image and of a VM runner image is
// given to another image while the creation waits for the host port lock;
// the instance runs the image its pull or build gave, that image stays kept
// meanwhile, and the instance list reports the name the creation asked for.
#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "create/Create_plan.h"
#include "create/creation_images.h"
#include "create/ports.h"
#include "instances/OstridList.h"
#include "sync/images.h"
#include "tests/create/create_support.h"
#include "tests/support/web_standin.h"

namespace {

using ::testing::HasSubstr;
using creat_test::ScopedEnv;
using nlohmann::json;

// Whether process `pid` has `path` open: a creation that opened the port lock
// file is waiting for the lock.
bool has_open(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (!d) return false;
  bool found = false;
  while (auto* e = ::readdir(d)) {
    char target[4096];
    const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
  }
  ::closedir(d);
  return found;
}

std::string first_line(std::string s) { return s.substr(0, s.find('\n')); }

class CheckedImageRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rig::available()) return;
    web_dir_ = new rig::TempDir("checked-rig-web");
    web_ = new standin::WebStandin(web_dir_->path);
  }
  static void TearDownTestSuite() {
    delete web_;
    delete web_dir_;
  }
  void SetUp() override {
    REQUIRE_RIG();
    ASSERT_TRUE(cwd_.ok());
    state_ = std::make_unique<ScopedEnv>("OSTRID_STATE_ROOT", cwd_.path());
    res_.cpus_ = rig::engine_cpus();
    n_ = std::to_string(rig::unique_instance_number());
    // What the tags are given to: a local image of its own, never pushed.
    other_ = "ostrid-test-checked/other-" + n_ + ":1";
    rig::TempDir ctxdir("checked-other");
    rig::write_file(ctxdir.path + "/Dockerfile", "FROM " + rig::get("OSTRID_TEST_IMAGE") +
                                                     "\nLABEL ostrid.test.ref=" + other_ +
                                                     "\nRUN touch /mark-other\nCMD [\"sleep\", \"1000\"]\n");
    guard_.image(other_);
    std::string out;
    ASSERT_EQ(rig::sh("docker build -q -t " + other_ + " " + ctxdir.path + " 2>&1", &out), 0) << out;
  }
  void TearDown() override { state_.reset(); }

  // An image `ref` in the registry that holds /mark-<word>.
  std::string push(const std::string& ref, const std::string& word, const std::string& from,
                   const std::map<std::string, std::string>& files = {}, const std::string& extra = "") {
    std::string why;
    EXPECT_TRUE(creat_test::push_image(guard_, ref, "FROM " + from + "\n" + extra + "RUN touch /mark-" + word + "\n",
                                       files, &why))
        << why;
    return ref;
  }

  tarn::Container target(const std::string& image, const std::string& runtype) {
    tarn::Container c;
    c.name_ = guard_.instance_name();
    c.base_image_ = image;
    c.image_runtype_ = runtype;
    c.env_ = {{"NV_GPU", "0"}};
    web_->set_route("GET /api/v0/machines/get_instance_secrets/" + c.name_ + "/",
                    {{"status", 200}, {"body", {{"image_login", creat_test::rig_login()}, {"env", json::object()}}}});
    return c;
  }

  struct Moved {
    std::optional<tarn::ContainerResult> result;
    std::string checked;  // the id `tag` named when the creation reached the lock
    bool kept = false;    // that image was kept while it waited
    std::string streamed;
  };
  // Creates c in a forked child; while it waits for the host port lock,
  // gives `tag` to the other image, then lets it go on.
  Moved create_moving_tag(const tarn::Container& c, const std::string& tag,
                          const creat_test::ForkedCreation::step_fn& step = {}) {
    Moved m;
    creat_test::ForkedCreation kid(c, res_, web_->base_url(), cwd_.path(), cwd_.path() + "/stream-" + c.name_, step);
    if (!kid.started()) return m;
    const std::string lock_path = cwd_.path() + "/host_ports.lock";
    // Taken after the fork: an inherited lock would be the child's too.
    auto lock = std::make_unique<tarn::FileLock>(lock_path, std::chrono::seconds(5));
    if (!lock->held() || !kid.go()) return m;
    // A pull and a five-step setup build: the image-pass test, which waits
    // 240 s for the same work, ran 200 s in all beside the other rig tests
    // on a loaded machine, past the 110 s this bound was.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!has_open(kid.pid, lock_path) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!has_open(kid.pid, lock_path)) {
      ADD_FAILURE() << "the creation did not reach the port lock: " << kid.streamed();
      return m;
    }
    std::string id;
    rig::run({"docker", "image", "inspect", "--format", "{{.Id}}", tag}, &id);
    m.checked = first_line(id);
    guard_.image(m.checked);  // it loses its tag: removed by id at the end
    EXPECT_EQ(rig::run({"docker", "tag", other_, tag}), 0);
    m.kept = tarn::images_kept({}, "[]", tarn::creation_images_dir(cwd_.path())).count(m.checked.substr(7)) == 1;
    lock.reset();
    m.result = kid.result();
    m.streamed = kid.streamed();
    return m;
  }

  // The instance's image id, and whether `path` is in its file system.
  std::string image_of(const std::string& name) {
    std::string out;
    rig::run({"docker", "inspect", "--type", "container", "--format", "{{.Image}}", name}, &out);
    return first_line(out);
  }
  bool has_file(const std::string& name, const std::string& path) {
    return rig::sh("docker cp " + name + ":" + path + " " + cwd_.path() + "/copied 2>/dev/null") == 0;
  }
  // The instance as the instance list reads it.
  std::optional<tarn::Container> listed(const std::string& name) {
    tarn::OstridList list;
    for (const auto& c : list.conts)
      if (c.name_ == name) return c;
    return std::nullopt;
  }

  // Checks that `name` runs the checked image (with /mark-<word>, without the
  // other's mark) and is listed as `requested`, using that image.
  void runs_checked(const Moved& m, const std::string& name, const std::string& word, const std::string& requested) {
    ASSERT_TRUE(m.result) << m.streamed;
    ASSERT_EQ(m.result->state, 0) << m.streamed;
    EXPECT_TRUE(m.kept) << "the checked image was not kept while the creation waited";
    ASSERT_FALSE(m.checked.empty());
    EXPECT_EQ(image_of(name), m.checked);
    EXPECT_TRUE(has_file(name, "/mark-" + word)) << "the instance lacks its own image's file";
    EXPECT_FALSE(has_file(name, "/mark-other")) << "the instance runs the image the tag was given to";
    auto c = listed(name);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base_image_, requested);
    EXPECT_EQ(tarn::images_in_use({*c}), std::set<std::string>{m.checked.substr(7)});
  }

  rig::InTempDir cwd_{"checked-rig"};
  rig::DockerGuard guard_;
  tarn::Resources res_{1, 4ULL << 30, 2, nullptr, nullptr, 44000, 44099};
  std::unique_ptr<ScopedEnv> state_;
  std::string n_, other_;
  static rig::TempDir* web_dir_;
  static standin::WebStandin* web_;
};
rig::TempDir* CheckedImageRig::web_dir_ = nullptr;
standin::WebStandin* CheckedImageRig::web_ = nullptr;

TEST_F(CheckedImageRig, PulledImageWhoseTagMovesWhileTheCreationWaits) {
  const std::string image =
      push(rig::get("OSTRID_REGISTRY") + "/ostrid-test/checked-" + n_ + ":1", "pulled", rig::get("OSTRID_TEST_IMAGE"), {},
           "CMD [\"sleep\", \"1000\"]\n");
  auto c = target(image, "args");
  auto m = create_moving_tag(c, image);
  runs_checked(m, c.name_, "pulled", image);
  // The pull's digest was read from docker's own output, and checked.
  EXPECT_FALSE(tarn::pull_digest(m.streamed).empty()) << m.streamed;
}

// The setup layer is built once (its steps run), and its tag moves before
// the create; the next instance of the same image uses the build again (its
// reuse check reads the id) and its tag moves too.
TEST_F(CheckedImageRig, DerivedImageWhoseTagMovesWhileTheCreationWaits) {
  const std::string dir = std::string(OSTRID_SOURCE_DIR) + "/tests/instances/data/setup/";
  const std::string base =
      push(rig::get("OSTRID_REGISTRY") + "/ostrid-test/checked-base-" + n_ + ":1", "base", rig::get("OSTRID_TEST_IMAGE_BASH"),
           {{"apt-get", rig::read_file(dir + "apt-get")}}, "COPY apt-get /usr/local/bin/apt-get\n");
  const std::string derived = tarn::derived_image_name(base, "ssh");
  guard_.image(derived);
  for (const char* pass : {"built", "reused"}) {
    SCOPED_TRACE(pass);
    auto c = target(base, "ssh");
    auto m = create_moving_tag(c, derived);
    runs_checked(m, c.name_, "base", derived);
    // The launch script went into the instance as before.
    EXPECT_TRUE(has_file(c.name_, "/.launch"));
    if (std::string(pass) == "built") {
      // Back to the built image, for the reuse check of the next pass.
      ASSERT_EQ(rig::run({"docker", "tag", m.checked, derived}), 0);
    } else {
      EXPECT_THAT(m.streamed, ::testing::Not(HasSubstr("Setup layer: step"))) << "built again";
    }
  }
}

// The runner (the creation driver takes a runner only from a registry
// without a port: the variant is run itself, its images named as the driver
// names them).
TEST_F(CheckedImageRig, RunnerImageWhoseTagMovesWhileTheCreationWaits) {
  const std::string runner =
      push(rig::get("OSTRID_REGISTRY") + "/tarnix/kvm:checked-" + n_, "runner", rig::get("OSTRID_TEST_IMAGE"));
  auto c = target(runner, "ssh");
  c.image_login_ = creat_test::rig_login();
  auto m = create_moving_tag(c, runner, [&](const tarn::OstridCreate& oc) {
    tarn::CreationImages in_use(tarn::creation_images_dir(cwd_.path()), c.name_, {runner});
    return oc.docker_create_vm({}, c, res_, 0, {{"TARN_DEVICE_IDXS", "0"}}, 0.5, 4096, {0});
  });
  runs_checked(m, c.name_, "runner", runner);
  auto listed_runner = listed(c.name_);
  ASSERT_TRUE(listed_runner);
  EXPECT_TRUE(tarn::is_vm(*listed_runner));
}

}  // namespace
