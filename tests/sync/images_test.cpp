// The image list, the image diff and the image cache: job choice, removals
// through tags, date files, budgets and scores, the list refresh keeping
// what it had, and the daemon members on the rig's engine.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/basic_file_sink.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "create/Create_plan.h"
#include "create/creation_images.h"
#include "foundation/names.h"
#include "foundation/private_files.h"
#include "foundation/strutil.h"
#include "daemon/Ostrid.h"
#include "instances/lifecycle.h"
#include "instances/records.h"
#include "sync/images.h"
#include "tests/create/create_support.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/web_standin.h"

namespace tarn {
namespace {

using json = nlohmann::json;

std::string hex_id(char c) { return std::string(64, c); }

sptr<Image> img(const std::string& name, char id, double gib = 1) {
  auto p = std::make_shared<Image>();
  p->name_ = name;
  p->id_ = hex_id(id);
  p->size_ = gib * std::ldexp(1.0, 30);
  return sptr<Image>(p->id_, p);
}

std::string describe(const ImageJob& j) {
  switch (j.kind) {
    case ImageJobKind::remove: return "remove " + j.image.ptr_->name_;
    case ImageJobKind::pull: return "pull " + j.image.ptr_->name_;
    case ImageJobKind::none: break;
  }
  return "none";
}

TEST(ImageDiff, OneJobPerRun) {
  const auto A = img("a/a", 'a'), B = img("b/b", 'b'), X = img("x/x", 'c'), Y = img("y/y", 'd');
  struct Case {
    const char* what;
    std::vector<sptr<Image>> targets, local;
    std::set<std::string> keep;
    bool removals;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"non-target removed first", {A, B}, {A, X}, {}, true, "remove x/x"},
      {"then the missing target pulled", {A, B}, {A}, {}, true, "pull b/b"},
      {"in use: kept, pull goes on", {A, B}, {A, X}, {X.id_}, true, "pull b/b"},
      {"in use skipped, next non-target", {A, B}, {X, Y, A}, {X.id_}, true, "remove y/y"},
      {"no_delete: pulls only", {A, B}, {A, X}, {}, false, "pull b/b"},
      {"refused: skipped like in use", {A, B}, {X, A}, {X.id_}, true, "pull b/b"},
      {"all there", {A, B}, {B, A}, {}, true, "none"},
      {"nothing to pull, all kept", {A}, {A, X}, {X.id_}, true, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(next_image_job(c.targets, c.local, c.keep, c.removals)), c.want);
  }
}

TEST(ImageDiff, JobCallsRemoverOrPuller) {
  const auto A = img("a/a", 'a'), B = img("b/b", 'b'), X = img("x/x", 'c');
  std::vector<std::string> calls;
  auto remover = [&](const std::string& id) {
    calls.push_back("rm " + id.substr(0, 1));
    return true;
  };
  auto puller = [&](const Image& i) {
    calls.push_back("pull " + i.name_);
    return true;
  };
  std::vector<sptr<Image>> local = {A, X};
  auto job = diff_next_image_cmd_({A, B}, local, remover, puller);
  ASSERT_TRUE(job);
  job();
  local = {A};
  job = diff_next_image_cmd_({A, B}, local, remover, puller);
  ASSERT_TRUE(job);
  job();
  local = {A, B};
  EXPECT_FALSE(diff_next_image_cmd_({A, B}, local, remover, puller));
  EXPECT_EQ(calls, (std::vector<std::string>{"rm c", "pull b/b"}));
}

TEST(ImageRemoval, ThroughEveryTagOrById) {
  const std::string id = hex_id('e');
  json inspect = json::array({{{"Id", "sha256:" + id}, {"RepoTags", {"reg:5000/a/b:1", "other/name:latest", "bad ref!"}}},
                              {{"Id", "sha256:" + hex_id('f')}, {"RepoTags", {"x/y:2"}}}});
  EXPECT_EQ(image_tags(inspect, id), (std::vector<std::string>{"reg:5000/a/b:1", "other/name:latest"}));
  EXPECT_TRUE(image_tags(inspect, hex_id('0')).empty());

  std::vector<std::vector<std::string>> calls;
  int fail_at = -1;
  ArgvRunner run = [&](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    return ExecOut{static_cast<int>(calls.size()) - 1 == fail_at ? 1 : 0, "", ""};
  };
  EXPECT_TRUE(remove_image(id, image_tags(inspect, id), run));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"docker", "rmi", "reg:5000/a/b:1"},
                                                          {"docker", "rmi", "other/name:latest"}}));
  calls.clear();
  EXPECT_TRUE(remove_image(id, {}, run));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"docker", "rmi", id}}));
  calls.clear();
  fail_at = 0;
  EXPECT_FALSE(remove_image(id, {}, run));
  calls.clear();
  for (const std::string& bad : {std::string("abc"), std::string(64, 'g'), std::string("-f"), hex_id('a') + ";x"})
    EXPECT_FALSE(remove_image(bad, {}, run)) << bad;
  EXPECT_TRUE(calls.empty());
}

TEST(ImageInUse, ContainerRecordsKeepTheirImageId) {
  json obj = {{"Name", "/C.5"},
              {"Id", "abc"},
              {"Image", "sha256:" + hex_id('7')},
              {"State", {{"Status", "exited"}}},
              {"Config", {{"Image", "reg:5000/app:1"}}}};
  std::vector<Container> conts;
  from_json(json::array({obj}), conts);
  ASSERT_EQ(conts.size(), 1u);
  EXPECT_EQ(conts[0].base_image_, "reg:5000/app:1");
  EXPECT_EQ(conts[0].image_id_, hex_id('7'));
  EXPECT_EQ(images_in_use(conts), std::set<std::string>{hex_id('7')});
  // A controller target names a reference only.
  std::vector<Container> targets;
  from_json(json::array({{{"Name", "C.6"}, {"Image", "reg:5000/app:1"}, {"image_login", "-u u -p p reg:5000"}}}), targets);
  EXPECT_TRUE(images_in_use(targets).empty());
  EXPECT_EQ(login_for_image(targets, "reg:5000/app:1").image_login_, "-u u -p p reg:5000");
  EXPECT_EQ(login_for_image(targets, "reg:5000/app:1").name_, "C.6");
  EXPECT_EQ(login_for_image(targets, "reg:5000/other:1").image_login_, "");
  EXPECT_EQ(login_for_image(targets, "reg:5000/other:1").name_, "C.0");
}

TEST(ImageInUse, CreationsInProgressNameTheirImagesInAnyForm) {
  const std::string digest = "sha256:" + std::string(64, 'd');
  json inspect = json::array({
      {{"Id", "sha256:" + hex_id('1')}, {"RepoTags", {"ubuntu:22.04"}}, {"RepoDigests", {"ubuntu@" + digest}}},
      {{"Id", "sha256:" + hex_id('2')}, {"RepoTags", {"ubuntu_22.04/ssh:latest"}}},
      {{"Id", "sha256:" + hex_id('3')}, {"RepoTags", {"reg.example:5000/team/app:7"}}},
      {{"Id", "sha256:" + hex_id('4')}, {"RepoTags", {"busybox:latest"}}},
      {{"Id", "sha256:" + hex_id('5')}, {"RepoTags", json::array()}},
  });
  struct Case {
    std::string ref;
    std::set<std::string> ids;
  } cases[] = {
      {"ubuntu:22.04", {hex_id('1')}},
      {"docker.io/library/ubuntu:22.04", {hex_id('1')}},
      {"ubuntu@" + digest, {hex_id('1')}},
      {"ubuntu:20.04@" + digest, {hex_id('1')}},  // a digest wins over the tag
      {"ubuntu", {}},                             // ":latest" is another tag
      {"ubuntu_22.04/ssh", {hex_id('2')}},
      {"reg.example:5000/team/app:7", {hex_id('3')}},
      {"reg.example:5000/team/app", {}},
      {"team/app:7", {}},
      {"busybox", {hex_id('4')}},
      {"library/busybox:latest", {hex_id('4')}},
  };
  for (const auto& k : cases) EXPECT_EQ(image_ids_named(inspect, {k.ref}), k.ids) << k.ref;
  EXPECT_TRUE(image_ids_named(json::object(), {"busybox"}).empty());

  // What the image passes keep: the instances' images and the creations'.
  rig::TempDir root("images-kept");
  Container user;
  user.image_id_ = hex_id('9');
  EXPECT_EQ(images_kept({user}, inspect.dump(), root.path + "/creating"), std::set<std::string>{hex_id('9')});
  {
    CreationImages creating(root.path + "/creating", "C.7", {"ubuntu:22.04", "ubuntu_22.04/ssh"});
    EXPECT_EQ(images_kept({user}, inspect.dump(), root.path + "/creating"),
              (std::set<std::string>{hex_id('1'), hex_id('2'), hex_id('9')}));
  }
  EXPECT_EQ(images_kept({user}, inspect.dump(), root.path + "/creating"), std::set<std::string>{hex_id('9')});
}

TEST(ImageDates, FilesPerName) {
  rig::InTempDir dir("img_dates");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(date_file_name("a/b/c", ""), "a_b_c.idf");
  EXPECT_EQ(date_file_name("org/repo:tag", "x"), "org_repo:tag.idfx");
  save_date(1700000000.5, "a/b/c", "");
  EXPECT_EQ(rig::read_file("a_b_c.idf"), "1700000000.500000");
  EXPECT_EQ(load_date("a/b/c", ""), 1700000000.5);
  EXPECT_EQ(load_date("never/saved", ""), 0.0);
  rig::write_file("junk.idf", "not a number");
  EXPECT_EQ(load_date("junk", ""), 0.0);
}

TEST(ImageCache, BudgetsAndScores) {
  const double GiB = std::ldexp(1.0, 30);
  struct Case {
    double disk_gib, share, want_budget;
  };
  for (const auto& c : std::vector<Case>{{100, 0.1, 16}, {500, 0.1, 50}, {1000, 0.5, 500}, {10, 0.1, 16}}) {
    auto b = image_cache_budget({}, static_cast<int64_t>(c.disk_gib * GiB), c.share);
    EXPECT_DOUBLE_EQ(b.budget_gb, c.want_budget) << c.disk_gib;
  }
  // ".../ssh" and ".../jupyter" images do not count towards the total.
  auto b = image_cache_budget({img("a/x", 'a', 10), img("a/x/ssh", 'b', 5), img("a/y/jupyter", 'c', 5), img("b", 'd', 6)},
                              static_cast<int64_t>(100 * GiB), 0.1);
  EXPECT_DOUBLE_EQ(b.total_gb, 16);

  // A new image (no date) outranks an equally large one picked an hour ago;
  // kept images are not scored.
  const double now = 1.8e9;
  std::map<std::string, double> dates{{"old/picked", now - 3600}};
  auto scored = score_images({img("old/picked", 'a', 2), img("new/one", 'b', 2), img("in/use", 'c', 50)}, dates, now,
                             {hex_id('c')});
  ASSERT_EQ(scored.size(), 2u);
  EXPECT_EQ(scored[0].first.ptr_->name_, "new/one");
  EXPECT_EQ(dates.at("new/one"), 0.0);
  EXPECT_NEAR(scored[1].second, std::log(3600.0) + std::log(2 * GiB), 1e-9);
}

// A daemon with a fake local image list, on the rig's engine.
struct ImageDaemon {
  explicit ImageDaemon(const std::string& tag) : d(tag), o(d.conf(), false, d.seams()) {}
  testing::DaemonDirs d;
  Ostrid o;
};

std::string inspect_of(const std::vector<std::pair<std::string, char>>& images, double gib) {
  json a = json::array();
  for (const auto& [name, id] : images)
    a.push_back({{"Id", "sha256:" + hex_id(id)}, {"RepoTags", {name}}, {"Size", static_cast<uint64_t>(gib * std::ldexp(1.0, 30))}});
  return a.dump();
}

TEST(ImageList, BadTextKeepsListAndTextTogether) {
  ImageDaemon r("img_list");
  const std::string good = inspect_of({{"a/a:1", 'a'}, {"b/b:2", 'b'}}, 1);
  EXPECT_TRUE(r.o.ImgList2(&good));
  ASSERT_EQ(r.o.cur_imgs_.size(), 2u);
  EXPECT_EQ(r.o.local_img_inspect_, good);
  for (const std::string& bad : {std::string("[{\"Id\":"), std::string("{}"), std::string("[{\"Id\":\"x\",\"Size\":\"big\"}]")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(r.o.ImgList2(&bad));
    EXPECT_EQ(r.o.cur_imgs_.size(), 2u);
    EXPECT_EQ(r.o.local_img_inspect_, good);
  }
  // Dates come from the date files once per name.
  save_date_file(123.5, r.d.work + "/" + date_file_name("c/c:3", ""));
  const std::string three = inspect_of({{"c/c:3", 'c'}}, 1);
  EXPECT_TRUE(r.o.ImgList2(&three));
  ASSERT_EQ(r.o.cur_imgs_.size(), 1u);
  EXPECT_EQ(r.o.cur_imgs_[0].ptr_->date_, 123.5);
  const std::string empty = "[]";
  EXPECT_TRUE(r.o.ImgList2(&empty));
  EXPECT_TRUE(r.o.cur_imgs_.empty());
}

TEST(ImageCacheRig, TrimmingRespectsNoDeleteInUseAndFailedListings) {
  REQUIRE_RIG();
  ImageDaemon r("img_cache");
  r.o.docker_total_bytes_ = static_cast<int64_t>(100 * std::ldexp(1.0, 30));  // budget 16 GiB
  const std::string within = inspect_of({{"a/a:1", 'a'}, {"b/b:1", 'b'}}, 8);
  r.o.ImgList2(&within);
  r.o.img_sync_.instances_known = true;
  // 8 + 8 equals the budget: trimmed (only a larger budget returns early).
  r.o.conf_["image.no_delete"] = "true";
  rig::LogCapture log;
  EXPECT_FALSE(r.o.update_image_cache(1.8e9));
  EXPECT_EQ(log.text().find("docker rmi"), std::string::npos);
  EXPECT_EQ(log.text().find("prune"), std::string::npos);
  // The picked image's date moved anyway, so the next run picks the other.
  const std::string first = r.o.img_dates_.at("a/a:1") == 1.8e9 ? "a/a:1" : "b/b:1";
  EXPECT_EQ(r.o.img_dates_.at(first), 1.8e9);
  EXPECT_EQ(load_date_file(r.d.work + "/" + date_file_name(first, "")), 1.8e9);

  // A smaller total is within budget: nothing done.
  const std::string small = inspect_of({{"a/a:1", 'a'}}, 8);
  r.o.ImgList2(&small);
  EXPECT_TRUE(r.o.update_image_cache(1.8e9));

  // After a failed instance listing nothing is removed.
  r.o.ImgList2(&within);
  r.o.conf_.erase("image.no_delete");
  r.o.img_sync_.instances_known = false;
  EXPECT_FALSE(r.o.update_image_cache(1.9e9));
  EXPECT_EQ(r.o.img_dates_.at(first), 1.8e9);

  // A bad share is an error, not a removal.
  r.o.img_sync_.instances_known = true;
  r.o.conf_["image.cache_size"] = "lots";
  EXPECT_FALSE(r.o.update_image_cache(1.9e9));
  EXPECT_NE(log.text().find("[810] update_image_cache exception"), std::string::npos);
}

// The default log replaced by a file for a while, so the lines of forked
// children (the pull child) are caught as well.
class FileLog {
 public:
  explicit FileLog(const std::string& path) : path_(path), saved_(::get_deflog()) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    auto logger = std::make_shared<spdlog::logger>("pull-file", sink);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    ::get_deflog() =
        std::make_shared<pid_logger<spdlog::logger>>(std::vector<std::shared_ptr<spdlog::logger>>{logger});
  }
  ~FileLog() { ::get_deflog() = saved_; }
  std::string text() const { return rig::read_file(path_); }

 private:
  std::string path_;
  deflog_t saved_;
};

std::string image_id_of(const std::string& ref) {
  std::string out;
  if (rig::run({"docker", "image", "inspect", "-f", "{{.Id}}", ref}, &out) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.rfind("sha256:", 0) == 0 ? out.substr(7) : out;
}

// Images built offline from the rig's base, told apart by a label.
void build_image(const std::string& tag, const std::string& label, const std::string& dir) {
  rig::write_file(dir + "/Dockerfile",
                  "FROM " + rig::get("OSTRID_TEST_IMAGE") + "\nLABEL ostrid.test.image=\"" + label + "\"\n");
  std::string out;
  ASSERT_EQ(rig::run({"docker", "build", "-q", "--network", "none", "-t", tag, dir}, &out), 0) << out;
}

// Spellings of one name that docker folds together have one full form, and
// spellings docker keeps apart have different ones: each is given to an image
// of this test's own, and the engine lists the name it stored for it.
TEST(ImageNamesRig, FullFormIsTheNameDockerStores) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  rig::TempDir dir("img-spellings");
  const std::string n = std::to_string(rig::unique_instance_number());
  const std::string own = "ostrid-test-spell/own-" + n + ":1";
  guard.image(own);
  build_image(own, "spellings-" + n, dir.path);
  const std::string repo = "ostrid-test-spell/x-" + n, official = "ostrid-spell-" + n;
  const std::vector<std::string> spellings{
      repo + ":1",
      "docker.io/" + repo + ":1",
      "index.docker.io/" + repo + ":1",
      "registry-1.docker.io/" + repo + ":1",
      "index.docker.io:443/" + repo + ":1",
      "INDEX.DOCKER.IO/" + repo + ":1",
      "localhost/" + repo + ":1",
      official,
      "docker.io/library/" + official + ":latest",
      "index.docker.io/" + official,
      "index.docker.io/library/" + official + ":latest",
      "library/" + official,
  };
  // The name docker stored for each spelling.
  std::vector<std::string> stored;
  for (const auto& s : spellings) {
    SCOPED_TRACE(s);
    ASSERT_TRUE(is_image_reference(s));
    ASSERT_EQ(rig::run({"docker", "tag", own, s}), 0);
    std::string out;
    ASSERT_EQ(rig::run({"docker", "image", "inspect", "--format", "{{json .RepoTags}}", own}, &out), 0);
    std::vector<std::string> added;
    for (const auto& t : json::parse(out))
      if (t.get<std::string>() != own) added.push_back(t.get<std::string>());
    ASSERT_EQ(added.size(), 1u) << out;
    stored.push_back(added[0]);
    ASSERT_EQ(rig::run({"docker", "rmi", added[0]}), 0);
  }
  for (size_t i = 0; i < spellings.size(); ++i) {
    SCOPED_TRACE(spellings[i] + " stored as " + stored[i]);
    EXPECT_EQ(full_image_ref(spellings[i]), full_image_ref(stored[i]));
    for (size_t j = 0; j < spellings.size(); ++j)
      EXPECT_EQ(full_image_ref(spellings[i]) == full_image_ref(spellings[j]), stored[i] == stored[j]) << spellings[j];
  }
}

// An image of its own built on `from`, told apart by a file.
void build_image_from(const std::string& tag, const std::string& from, const std::string& word,
                      const std::string& dir) {
  rig::write_file(dir + "/Dockerfile", "FROM " + from + "\nRUN touch /" + word + "\n");
  std::string out;
  ASSERT_EQ(rig::run({"docker", "build", "-q", "--network", "none", "-t", tag, dir}, &out), 0) << out;
}

TEST(ImagePullRig, PullsWithLoginRemovesUnusedKeepsInUse) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  rig::TempDir scratch("img_pull_build");
  ASSERT_FALSE(scratch.path.empty());
  const std::string n = std::to_string(rig::unique_instance_number());
  const std::string reg = rig::get("OSTRID_REGISTRY"), user = rig::get("OSTRID_REGISTRY_USER"),
                    pass = rig::get("OSTRID_REGISTRY_PASS");
  const std::string target = reg + "/ostrid-test/pull-" + n + ":1";
  const std::string unused = "ostrid-test/unused-" + n + ":1", kept = "ostrid-test/kept-" + n + ":1";
  for (const auto& ref : {target, unused, kept}) guard.image(ref);
  build_image(target, "target " + n, scratch.path);
  build_image(unused, "unused " + n, scratch.path);
  build_image(kept, "kept " + n, scratch.path);
  const std::string target_id = image_id_of(target);
  ASSERT_EQ(target_id.size(), 64u);

  // The target goes to the registry under its login, then leaves the engine.
  {
    const std::string cfg = scratch.path + "/push-config";
    ASSERT_EQ(::mkdir(cfg.c_str(), 0700), 0);
    rig::write_file(scratch.path + "/pw", pass);
    std::string out;
    ASSERT_EQ(rig::sh("docker --config " + cfg + " login -u " + user + " --password-stdin " + reg + " < " +
                          scratch.path + "/pw 2>&1",
                      &out),
              0)
        << out;
    ASSERT_EQ(rig::run({"docker", "--config", cfg, "push", "-q", target}, &out), 0) << out;
    ASSERT_EQ(rig::run({"docker", "rmi", target}, &out), 0) << out;
    ASSERT_EQ(image_id_of(target), "");
  }
  // An exited instance of the kept image.
  const std::string inst = guard.instance_name();
  std::string out;
  ASSERT_EQ(rig::run({"docker", "create", "--name", inst, kept}, &out), 0) << out;

  ImageDaemon r("img_pull");
  FileLog log(r.d.dir + "/pull.log");
  // The engine is shared: the local list holds this test's images only.
  ASSERT_EQ(rig::run({"docker", "image", "inspect", unused, kept}, &out), 0);
  ASSERT_TRUE(r.o.ImgList2(&out));
  ASSERT_EQ(r.o.cur_imgs_.size(), 2u);
  Container current;
  current.name_ = inst;
  current.status_ = "exited";
  current.image_id_ = image_id_of(kept);
  r.o.cur_conts_.conts = {current};
  Container wanted;
  wanted.name_ = "C." + std::to_string(rig::unique_instance_number());
  wanted.base_image_ = target;
  wanted.image_login_ = "-u " + user + " -p " + pass + " " + reg;
  r.o.targ_conts_ = {wanted};
  auto t = std::make_shared<Image>();
  t->name_ = target;
  t->id_ = target_id;
  r.o.targ_imgs_ = {sptr<Image>(target_id, t)};
  r.o.connected_ = true;
  r.o.img_targets_received_ = true;
  r.o.img_sync_.instances_known = true;

  // First run: the unused image goes, the one of the exited instance stays.
  r.o.diff_imgs();
  EXPECT_EQ(image_id_of(unused), "");
  EXPECT_EQ(image_id_of(kept), current.image_id_);
  ASSERT_EQ(rig::run({"docker", "image", "inspect", kept}, &out), 0);
  ASSERT_TRUE(r.o.ImgList2(&out));

  // Second run: the pull starts in a child and the run returns at once.
  auto t0 = std::chrono::steady_clock::now();
  r.o.diff_imgs();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(r.o.img_sync_.pulls.busy());
  // Runs meanwhile return at once too and start nothing more.
  t0 = std::chrono::steady_clock::now();
  r.o.diff_imgs();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (r.o.img_sync_.pulls.busy() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(r.o.img_sync_.pulls.busy()) << "pull did not end";
  EXPECT_EQ(image_id_of(target), target_id) << log.text();
  EXPECT_EQ(image_id_of(kept), current.image_id_);

  const std::string text = log.text();
  EXPECT_NE(text.find("docker pull " + target + ": exit 0"), std::string::npos) << text;
  EXPECT_EQ(text.find(pass), std::string::npos) << "password in the log";
  // The pull's private configuration directory is gone.
  std::vector<std::string> left;
  if (DIR* d = ::opendir((r.d.work + "/configs").c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') left.push_back(e->d_name);
    ::closedir(d);
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

// A setup-layer creation builds its derived image, then waits for the host
// port lock (held here). An image pass meanwhile, with neither image a target
// nor used by a container, keeps both; once the lock is let go the instance
// is created from the derived image.
TEST(ImageCreationRig, ImagePassKeepsTheImagesOfACreationInProgress) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  ImageDaemon r("img_creating");
  rig::WorkingDir cwd(r.d.work);
  ASSERT_TRUE(cwd.ok());
  creat_test::ScopedEnv state("OSTRID_STATE_ROOT", r.d.state);
  const std::string n = std::to_string(rig::unique_instance_number());
  const std::string base = rig::get("OSTRID_REGISTRY") + "/ostrid-test/creating-" + n + ":1";
  const std::string setup = std::string(OSTRID_SOURCE_DIR) + "/tests/instances/data/setup/";
  std::map<std::string, std::string> files;
  for (const char* f : {"apt-get", "pip", "python3", "jupyter"}) files[f] = rig::read_file(setup + f);
  std::string why;
  ASSERT_TRUE(creat_test::push_image(
      guard, base, "FROM " + rig::get("OSTRID_TEST_IMAGE_BASH") + "\nCOPY apt-get pip python3 jupyter /usr/local/bin/\n",
      files, &why))
      << why;

  Container c;
  c.name_ = guard.instance_name();
  c.base_image_ = base;
  c.image_runtype_ = "ssh";
  c.env_ = {{"NV_GPU", "0"}};
  c.SSHpubkey_ = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDx test@host";
  const std::string tag = derived_image_name(base, c.image_runtype_);
  guard.image(tag);
  rig::TempDir web_dir("img-creating-web");
  standin::WebStandin web(web_dir.path);
  web.set_route("GET /api/v0/machines/get_instance_secrets/" + c.name_ + "/",
                {{"status", 200}, {"body", {{"image_login", creat_test::rig_login()}}}});
  Resources res{rig::engine_cpus(), 4ULL << 30, 2, nullptr, nullptr, 44100, 44199};

  creat_test::ForkedCreation creation(c, res, web.base_url(), r.d.dir, r.d.dir + "/stream");
  ASSERT_TRUE(creation.started());
  // Taken after the fork: a lock the child inherited would be its own too.
  auto lock = std::make_unique<FileLock>(r.d.state + "/host_ports.lock", std::chrono::seconds(5));
  ASSERT_TRUE(lock->held());
  ASSERT_TRUE(creation.go());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (image_id_of(tag).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string tag_id = image_id_of(tag), base_id = image_id_of(base);
  ASSERT_EQ(tag_id.size(), 64u) << creation.streamed();
  ASSERT_EQ(base_id.size(), 64u);
  // Once its build has ended, the creation names the ids it checked too (the
  // pulled base's and the derived image's), and each step's commit (untagged
  // until the next step ran in it): those above the base in the derived
  // image's history.
  std::set<std::string> named{base, tag, "sha256:" + base_id, "sha256:" + tag_id};
  std::string history;
  ASSERT_EQ(rig::run({"docker", "image", "history", "-q", "--no-trunc", tag}, &history), 0);
  for (const auto& id : split(history, "\n")) {
    if (id == "sha256:" + base_id) break;
    named.insert(id);
  }
  EXPECT_EQ(named.size(), 4u + 4u) << history;  // the setup layer's five steps
  auto creating = [&] { return images_of_creations(r.d.state + "/creating", std::chrono::seconds(5000)); };
  while (creating() != named && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(creating(), named);

  // The host's list: the creation's two images and a large one that is no
  // target either, picked an hour ago (the fresh derived image outscores it).
  std::string out;
  ASSERT_EQ(rig::run({"docker", "image", "inspect", base, tag}, &out), 0) << out;
  json listed = json::parse(out);
  const std::string big = hex_id('e');
  listed.push_back({{"Id", "sha256:" + big}, {"RepoTags", {"ostrid-test/big-" + n + ":1"}},
                    {"Size", static_cast<uint64_t>(20 * std::ldexp(1.0, 30))}});
  const std::string text = listed.dump();
  ASSERT_TRUE(r.o.ImgList2(&text));
  ASSERT_EQ(r.o.cur_imgs_.size(), 3u);
  const double now = now_seconds();
  r.o.img_dates_["ostrid-test/big-" + n + ":1"] = now - 3600;
  r.o.docker_total_bytes_ = static_cast<int64_t>(100 * std::ldexp(1.0, 30));
  r.o.connected_ = true;
  r.o.img_targets_received_ = true;
  r.o.img_sync_.instances_known = true;

  // The engine is shared: the removals see this test's images alone (those
  // of its base, by the label push_image gives it).
  const std::string own = "label=ostrid.test.ref=" + base;
  r.o.img_sync_.docker = [&own](std::vector<std::string> argv) {
    if (argv.size() > 2 && argv[1] == "image" && argv[2] == "ls") argv.insert(argv.end(), {"--filter", own});
    return run_docker_query(argv);
  };
  rig::LogCapture log;
  EXPECT_FALSE(r.o.update_image_cache(now));
  EXPECT_NE(log.text().find("removing ostrid-test/big-" + n + ":1"), std::string::npos) << log.text();
  ASSERT_TRUE(r.o.ImgList2(&text));
  r.o.diff_imgs();
  EXPECT_EQ(image_id_of(tag), tag_id) << "the derived image was removed";
  EXPECT_EQ(image_id_of(base), base_id) << "the base image was removed";

  // The derived tag moves to another image, and a stray image loses its tag:
  // both the creation's checked image and the stray are dangling now. The
  // removal of dangling images takes the stray and keeps the checked one.
  rig::TempDir ctx("img-creating-more");
  auto local = [&](const std::string& ref, const std::string& word) {
    guard.image(ref);
    build_image_from(ref, base, word, ctx.path);
    return image_id_of(ref);
  };
  guard.image("sha256:" + tag_id);
  const std::string other = local("ostrid-test/creating-other-" + n + ":1", "other");
  const std::string stray = local("ostrid-test/creating-stray-" + n + ":1", "stray");
  guard.image("sha256:" + stray);
  ASSERT_EQ(rig::run({"docker", "tag", other, "ostrid-test/creating-stray-" + n + ":1"}), 0);
  ASSERT_EQ(rig::run({"docker", "tag", other, tag}), 0);
  EXPECT_EQ(remove_dangling_images(r.d.state + "/creating", r.o.img_sync_.docker),
            std::vector<std::string>{"sha256:" + stray});
  EXPECT_EQ(image_id_of("sha256:" + tag_id), tag_id) << "the image the creation checked was removed";

  lock.reset();
  auto created = creation.result();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->state, 0) << creation.streamed();
  ASSERT_EQ(rig::run({"docker", "inspect", "--type", "container", c.name_}, &out), 0) << out;
  // Created from the image it kept, by id, under the derived image's name.
  EXPECT_EQ(json::parse(out)[0]["Config"]["Image"], "sha256:" + tag_id);
  EXPECT_EQ(json::parse(out)[0]["Config"]["Labels"]["ostrid.image"], tag);
  EXPECT_TRUE(images_of_creations(r.d.state + "/creating", std::chrono::seconds(5000)).empty());
}

}  // namespace
}  // namespace tarn
