// The fuzzer's seed corpus (tests/fuzz/corpus) as a regression test: every
// file goes through the same entry as the fuzzer, on one daemon, in name
// order. A crash, a hang or a sanitizer report here is a fuzzer finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/names.h"
#include "tests/fuzz/message_path.h"
#include "tests/support/rig.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FuzzCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rig::temp_dir("fuzz_corpus");
    ASSERT_FALSE(dir_.empty());
    path_ = std::make_unique<fuzz::MessagePath>(dir_);
  }
  void TearDown() override {
    path_.reset();
    dispatch_seams() = DispatchSeams();
    rig::sh("rm -rf '" + dir_ + "'");
  }
  void run_file(const std::string& name) {
    auto b = bytes_of(fs::path(OSTRID_SOURCE_DIR) / "tests/fuzz/corpus" / name);
    ASSERT_FALSE(b.empty()) << name;
    path_->run(b.data(), b.size());
  }

  std::string dir_;
  std::unique_ptr<fuzz::MessagePath> path_;
};

TEST_F(FuzzCorpus, EveryFileRunsThroughTheMessagePath) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(OSTRID_SOURCE_DIR) / "tests/fuzz/corpus"))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 10u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    auto b = bytes_of(f);
    path_->run(b.data(), b.size());
    Ostrid& o = path_->daemon();
    EXPECT_TRUE(o.partial_.empty());
    // Whatever arrived, only checked names and references became targets.
    for (const auto& c : o.targ_conts_) EXPECT_TRUE(is_instance_name(c.name_)) << c.name_;
    for (const auto& i : o.targ_imgs_) EXPECT_TRUE(i.ptr_ && (i.ptr_->name_.empty() || is_image_reference(i.ptr_->name_)));
  }
}

TEST_F(FuzzCorpus, InstanceListKeepsTheValidRecordsAndSkipsTheRest) {
  run_file("container_list");
  Ostrid& o = path_->daemon();
  EXPECT_TRUE(o.targets_received_);
  std::vector<std::string> names;
  for (const auto& c : o.targ_conts_) names.push_back(c.name_);
  EXPECT_EQ(names, (std::vector<std::string>{"C.4201", "C.4202", "C.4203"}));

  // A record of the wrong types fails the whole list; the last one stays.
  run_file("container_list_wrong_types");
  EXPECT_EQ(o.targ_conts_.size(), 3u);
}

TEST_F(FuzzCorpus, OrdersOverAnUnverifiedLinkAreRefused) {
  run_file("p2p_key");
  run_file("command_shell_stream");
  Ostrid& o = path_->daemon();
  EXPECT_FALSE(fs::exists(o.conf_["installpath"] + "../.ssh/id_rsa"));
  EXPECT_FALSE(fs::exists(dir_ + "/work/instance_extra_logs/C.42"));
}

}  // namespace
}  // namespace tarn
