// A renter's image that carries 70 MiB of labels, on the real engine: docker's
// inspection of its instance and of the image is past any bound the daemon
// reads, with either client. The instance is read through the fields the
// daemon uses and managed as usual, a new instance beside it is created and
// runs, and the image list is refreshed while the image is there, without
// the daemon holding docker's whole answer. While the instance and its image
// are there, every listing of the engine carries their labels: the suite runs
// alone (its name ends in "SerialRig").
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/Ostrid.h"
#include "instances/lifecycle.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/path_front.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/sync/async_support.h"

namespace tarn {
namespace {

using json = nlohmann::json;

// The fixture ignores SIGCHLD as the daemon does: commands run through the
// daemon's own runner, which reports real statuses all the same.
ExecOut run(const std::vector<std::string>& argv) { return run_argv_bounded(argv, std::chrono::seconds(180)); }

std::string docker_out(const std::vector<std::string>& argv) { return rig::trimmed(run(argv).out); }

std::string state_of(const std::string& name) {
  return docker_out({"docker", "inspect", "--type", "container", "--format", "{{.State.Status}}", name});
}

std::string id_of(const std::string& name) {
  return docker_out({"docker", "inspect", "--type", "container", "--format", "{{.ID}}", name});
}

// The engine's socket, as the clients find it.
std::string engine_socket() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host && std::string(host).rfind("unix://", 0) == 0) return std::string(host).substr(7);
  return "/var/run/docker.sock";
}

// An image of `base` whose configuration carries `bytes` of labels, through
// the engine's commit call: a Dockerfile or "--change" lines that large take
// the engine minutes, or pass the argument limit.
void make_labelled_image(const std::string& base, const std::string& ref, size_t bytes, const std::string& dir) {
  const std::string helper = docker_out({"docker", "create", base, "true"});
  ASSERT_FALSE(helper.empty());
  json config = {{"Cmd", {"sleep", "1000"}}};
  const size_t each = 60000;
  for (size_t i = 0; i * each < bytes; ++i) config["Labels"]["renter.blob" + std::to_string(i)] = std::string(each, 'x');
  const std::string file = dir + "/labels.json";
  rig::write_file(file, config.dump());
  config = json();
  const auto colon = ref.rfind(':');
  const int st = run({"curl", "-sf", "--max-time", "120", "--unix-socket", engine_socket(), "-X", "POST", "-H",
                           "Content-Type: application/json", "--data-binary", "@" + file,
                           "http://localhost/commit?container=" + helper + "&repo=" + ref.substr(0, colon) +
                               "&tag=" + ref.substr(colon + 1)}).status;
  run({"docker", "rm", helper});
  ::unlink(file.c_str());
  ASSERT_EQ(st, 0);
}

// KiB of a /proc/self/status line ("VmRSS", "VmHWM").
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// The instance listing shows the test's own instances only, so the daemon
// takes no other test's for its own; inspections keep the daemon's bound.
ArgvRunner own_listing(std::shared_ptr<std::set<std::string>> names) {
  return rig::own_instances(std::move(names), [](const std::vector<std::string>& argv) {
    if (argv.size() > 1 && argv[1] == "inspect") return run_argv_bounded(argv, kDockerQueryBound, {}, {}, kInspectRunBytes);
    return run_docker_query(argv);
  });
}

class LargeInspectionSerialRig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    image_ = rig::get("OSTRID_TEST_IMAGE");
    d_ = std::make_unique<testing::DaemonDirs>("large-inspection");
    cwd_ = std::make_unique<rig::WorkingDir>(d_->work);
    ASSERT_TRUE(cwd_->ok());
    ::mkdir((d_->work + "/instance_extra_logs").c_str(), 0755);
    ::mkdir((d_->state + "/data").c_str(), 0755);
    OstridSeams s = d_->seams();
    s.create = [image = image_](OstridCreate&, ContainerResult prev, Container c, const Resources&, std::string) {
      const int st = run({"docker", "create", "--name", c.name_, "--network", "none", "--stop-timeout", "1", image,
                          "sleep", "1000"}).status;
      return st == 0 ? ContainerResult::done() : next_failure(prev, CCreateFailure, 3, 50, 1, now_seconds());
    };
    o_ = std::make_unique<Ostrid>(d_->conf(), false, s);
    o_->cur_conts_ = OstridList(own_listing(names_));
    o_->diag_dir_ = d_->dir;
    o_->connected_ = true;
    peer_ = std::make_unique<testing::PeerLink>(*o_);
  }
  void TearDown() override {
    if (o_) await_children();
    peer_.reset();
    o_.reset();
  }

  std::string name() {
    std::string n = guard_.instance_name();
    names_->insert(n);
    return n;
  }

  void await_children() {
    for (auto& [k, e] : o_->async_mgr_.m_) {
      if (!e) continue;
      if (auto* h = std::get_if<ContainerAsyncPtr>(&e->outcome_); h && *h) asynctest::await_delivered(*h, 60000);
    }
  }

  // Passes until docker reports `want` for the instance.
  bool drive(const std::string& n, const std::string& want) {
    for (int i = 0; i < 20; ++i) {
      await_children();
      if (state_of(n) == want) return true;
      o_->diff_conts();
      peer_->take();
    }
    await_children();
    return state_of(n) == want;
  }

  json target(const std::string& n) {
    return {{"Name", n}, {"Image", image_}, {"State", {{"Status", "running"}}}, {"image_runtype", "args"}};
  }

  asynctest::IgnoreSigchld disposition_;
  rig::DockerGuard guard_;
  std::string image_;
  std::unique_ptr<testing::DaemonDirs> d_;
  std::unique_ptr<rig::WorkingDir> cwd_;
  std::shared_ptr<std::set<std::string>> names_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<testing::PeerLink> peer_;
  std::unique_ptr<Ostrid> o_;
};

TEST_F(LargeInspectionSerialRig, AnInstanceWithSeventyMebibytesOfImageLabelsHoldsUpNothing) {
  const std::string tag = std::to_string(rig::unique_instance_number());
  const std::string big_image = "ostrid-test/large-labels-" + tag + ":1";
  guard_.image(big_image);
  ASSERT_NO_FATAL_FAILURE(make_labelled_image(image_, big_image, size_t{70} << 20, d_->dir));
  const std::string big = name(), fresh = name();
  ASSERT_EQ(run({"docker", "run", "-d", "--name", big, "--network", "none", "--stop-timeout", "1", big_image, "sleep",
                 "1000"}).status,
            0);
  const std::string big_id = id_of(big);
  for (const char* client : {"docker", "/usr/bin/docker"}) {
    const ExecOut bytes = run({"sh", "-c", std::string(client) + " inspect " + big + " | wc -c"});
    ASSERT_EQ(bytes.status, 0);
    EXPECT_GT(std::stoull(bytes.out), size_t{64} << 20) << client << " prints all of it";
  }

  // The instance beside it is created and runs; it stays as it is.
  o_->handle_message(json{{"type", "ContainerList"}, {"msg", json::array({target(big), target(fresh)})}}.dump());
  peer_->take();
  ASSERT_TRUE(drive(fresh, "running")) << "docker state: " << state_of(fresh);
  EXPECT_EQ(state_of(big), "running");
  EXPECT_EQ(id_of(big), big_id);
  await_children();
  ASSERT_TRUE(o_->cur_conts_.List());
  for (const auto& n : {big, fresh}) {
    const auto& conts = o_->cur_conts_.conts;
    auto it = std::find_if(conts.begin(), conts.end(), [&](const Container& c) { return c.name_ == n; });
    ASSERT_NE(it, conts.end()) << n;
    EXPECT_FALSE(it->inspection_failed_) << n;
    EXPECT_EQ(it->status_, "running") << n;
  }
  EXPECT_LT(o_->cur_conts_.inspect_text.size(), size_t{1} << 20);

  // The image list while the image is there: read at once, fresh the next
  // time, and far from docker's whole answer in the daemon's memory.
  const std::string big_image_id = docker_out({"docker", "image", "inspect", "--format", "{{.ID}}", big_image}).substr(7);
  auto listed = [&](const std::string& id) {
    return std::any_of(o_->cur_imgs_.begin(), o_->cur_imgs_.end(), [&](const sptr<Image>& p) { return p.id_ == id; });
  };
  ::malloc_trim(0);  // freed memory leaves, so the peak below is what the list takes
  rig::write_file("/proc/self/clear_refs", "5");  // the peak starts from here
  const long rss = status_kib("VmRSS");
  ASSERT_GT(rss, 0);
  rig::LogCapture log;
  EXPECT_TRUE(o_->ImgList2(nullptr));
  const long grown = status_kib("VmHWM") - rss;
  EXPECT_LT(grown, 48L << 10) << "KiB over the resident size before the image list";
  std::printf("peak of the first image list: %ld KiB over the resident size\n", grown);
  EXPECT_TRUE(listed(big_image_id));
  EXPECT_EQ(log.text().find("kept the last image list"), std::string::npos) << log.text();

  const std::string helper = docker_out({"docker", "create", image_, "true"});
  const std::string later = "ostrid-test/large-labels-" + tag + ":later";
  guard_.image(later);
  ASSERT_EQ(run({"docker", "commit", "--change", "LABEL later=" + tag, helper, later}).status, 0);
  run({"docker", "rm", helper});
  const std::string later_id = docker_out({"docker", "image", "inspect", "--format", "{{.ID}}", later}).substr(7);
  EXPECT_TRUE(o_->ImgList2(nullptr));
  EXPECT_TRUE(listed(later_id));
  EXPECT_TRUE(listed(big_image_id));
  // The periodic inspection of images and instances is complete.
  EXPECT_TRUE(o_->docker_inspect_and_update_all());
  peer_->take();
  EXPECT_TRUE(o_->img_sync_.instances_known);

  // Debian's client reads it the same way.
  const std::string debian = rig::debian_client(d_->dir);
  ASSERT_FALSE(debian.empty());
  rig::PathFront front(debian);
  OstridList l = o_->cur_conts_;  // with its memo: the instance is asked for its fields at once
  ASSERT_TRUE(l.List());
  ASSERT_EQ(l.conts.size(), 2u);
  for (const auto& c : l.conts) {
    EXPECT_FALSE(c.inspection_failed_) << c.name_;
    EXPECT_EQ(c.status_, "running") << c.name_;
  }
  InspectMemo memo = o_->img_sync_.inspected;
  auto images = inspect_local_images("[]", memo, {});
  ASSERT_TRUE(images);
  EXPECT_TRUE(std::any_of(images->begin(), images->end(),
                          [&](const json& o) { return o.value("Id", "") == "sha256:" + big_image_id; }));
}

}  // namespace
}  // namespace tarn
