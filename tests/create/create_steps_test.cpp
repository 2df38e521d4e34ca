// The listing a creation takes under the port lock (current_instances): what
// docker holds now, the diff's list only when the listing itself failed (and
// its record of an instance docker could not inspect).
#include "create/create_steps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "create/OstridCreate.h"
#include "tests/support/fake_docker.h"

namespace tarn {
namespace {

using testing::data_json;
using testing::FakeDocker;

// A captured container of the rig, renamed C.<n> with an id of its own.
json instance(int n) {
  json j = data_json("containers.json").at(2);
  char id[13];
  std::snprintf(id, sizeof id, "%012x", n);
  j["Id"] = id + std::string(52, 'd');
  j["Name"] = "/C." + std::to_string(n);
  return j;
}

std::vector<std::string> names_of(const std::vector<Container>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name_);
  return out;
}

TEST(CurrentInstances, DockerListingUnlessTheListingFailed) {
  struct Case {
    const char* what;
    bool ls_fails, inspect_fails, vanished, diff_list;
    std::vector<std::string> want;
  } cases[] = {
      {"docker's listing", false, false, false, true, {"C.8101", "C.8102"}},
      // Removed between the listing and its inspection: one docker call
      // fails, the listing stands (the diff's list would lack C.8102).
      {"an instance gone at inspection", false, false, true, true, {"C.8101"}},
      {"listing failed", true, false, false, true, {"C.8100"}},
      // Each instance fails alone: what the listing says of it, or its
      // record of the diff's listing.
      {"inspection failed", false, true, false, true, {"C.8101", "C.8102"}},
      {"listing failed, no list of the diff", true, false, false, false, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    FakeDocker d;
    d.containers = {instance(8101), instance(8102)};
    d.ls_fails = k.ls_fails;
    d.inspect_fails = k.inspect_fails;
    if (k.vanished) d.vanished = {"C.8102"};
    std::vector<Container> diff(1);
    diff[0].name_ = "C.8100";
    Resources r;
    if (k.diff_list) r.cur_conts_ = &diff;
    EXPECT_EQ(names_of(current_instances(r, d.runner())), k.want);
    EXPECT_FALSE(d.calls.empty());
  }
  // An instance docker cannot inspect keeps the diff's record of it, with
  // the host ports a creation must not draw.
  FakeDocker d;
  d.containers = {instance(8101), instance(8102)};
  d.unanswerable = {d.containers[1]["Id"].get<std::string>().substr(0, 12)};
  std::vector<Container> diff(1);
  diff[0].name_ = "C.8102";
  diff[0].host_ports_ = {40001};
  Resources r;
  r.cur_conts_ = &diff;
  const auto now = current_instances(r, d.runner());
  ASSERT_EQ(names_of(now), (std::vector<std::string>{"C.8101", "C.8102"}));
  EXPECT_FALSE(now[0].inspection_failed_);
  EXPECT_TRUE(now[1].inspection_failed_);
  EXPECT_EQ(now[1].host_ports_, std::set<int32_t>{40001});
}

}  // namespace
}  // namespace tarn
