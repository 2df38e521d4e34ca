// The instance list: listing, batched inspection, SSH keys read from the
// writable layer, the writable-path lookup, VM labels, and the environment
// and input of the bounded runner behind them. Most tests drive
// it through a fake docker built from inspect output captured on the rig
// (tests/instances/data); the OstridListRig suite runs it on the real engine.
#include "instances/OstridList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <malloc.h>
#ifdef __SANITIZE_ADDRESS__
// The sanitizer's own count: its allocator is not malloc's.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "instances/volumes.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/path_front.h"
#include "tests/support/fake_docker.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace tarn {
namespace {

using rig::LogCapture;
using testing::data_json;
using testing::data_text;
using testing::FakeDocker;

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  rig::write_file(path, text);
}

// A captured running container, renamed, with an id and writable layer of
// the test's own.
json instance(int n, const std::string& upper = "") {
  static const json base = data_json("containers.json").at(2);  // C.7003: no VM labels
  json j = base;
  char id[13];
  std::snprintf(id, sizeof id, "%012x", n);
  j["Id"] = id + std::string(52, 'c');  // short ids differ
  j["Name"] = "/C." + std::to_string(n);
  j["State"]["Status"] = "running";
  j["GraphDriver"]["Data"]["UpperDir"] = upper;
  return j;
}

std::vector<std::string> names_of(const std::vector<Container>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name_);
  return out;
}

const Container* find(const std::vector<Container>& list, const std::string& name) {
  for (const auto& c : list)
    if (c.name_ == name) return &c;
  return nullptr;
}

// --- docker_inspect_batched ---------------------------------------------------

TEST(InspectBatched, RunsOneInspectPerTenIdsAndCallsTheBatchFunctionAfterEach) {
  FakeDocker d;
  std::vector<std::string> ids;
  for (int i = 1; i <= 25; ++i) {
    d.containers.push_back(instance(i));
    ids.push_back(d.containers.back()["Id"].get<std::string>().substr(0, 12));
  }
  int batches = 0;
  bool ok = false;
  std::string text = docker_inspect_batched(ids, 10, [&] { ++batches; }, &ok, d.runner());
  EXPECT_TRUE(ok);
  EXPECT_EQ(d.calls[0][3], ids[0]);
  EXPECT_EQ(batches, 3);
  ASSERT_EQ(d.calls.size(), 3u);
  EXPECT_EQ(d.calls[0].size(), 3u + 10);
  EXPECT_EQ(d.calls[1].size(), 3u + 10);
  EXPECT_EQ(d.calls[2].size(), 3u + 5);
  json merged = json::parse(text);
  ASSERT_EQ(merged.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(merged[i]["Name"], "/C." + std::to_string(i + 1));
  EXPECT_EQ(text, merged.dump());  // compact
  // The parsed form holds the same objects, from the same runs.
  d.calls.clear();
  batches = 0;
  ok = false;
  json array = docker_inspect_batched_array(ids, 10, [&] { ++batches; }, &ok, d.runner());
  EXPECT_TRUE(ok);
  EXPECT_EQ(batches, 3);
  EXPECT_EQ(d.calls.size(), 3u);
  EXPECT_EQ(array, merged);
  EXPECT_EQ(docker_inspect_batched_array({}, 10, {}, &ok, d.runner()), json::array());
}

TEST(InspectBatched, ABatchDockerCannotAnswerIsDroppedAndReported) {
  FakeDocker d;
  std::vector<std::string> ids;
  for (int i = 1; i <= 25; ++i) {
    d.containers.push_back(instance(i));
    ids.push_back(d.containers.back()["Id"].get<std::string>().substr(0, 12));
  }
  for (size_t i = 10; i < 20; ++i) d.unanswerable.insert(ids[i]);
  int batches = 0;
  bool ok = true;
  LogCapture log;
  json merged = json::parse(docker_inspect_batched(ids, 10, [&] { ++batches; }, &ok, d.runner()));
  EXPECT_FALSE(ok);
  EXPECT_EQ(batches, 3);
  ASSERT_EQ(merged.size(), 15u);
  EXPECT_EQ(merged[10]["Name"], "/C.21");
  EXPECT_NE(log.text().find("Failed to inspect batch starting at index 10: "), std::string::npos);
}

TEST(InspectBatched, NothingToInspectRunsNothing) {
  FakeDocker d;
  int batches = 0;
  bool ok = false;
  EXPECT_EQ(docker_inspect_batched({}, 10, [&] { ++batches; }, &ok, d.runner()), "[]");
  EXPECT_TRUE(ok);
  EXPECT_EQ(docker_inspect_batched({"", ""}, 10, [&] { ++batches; }, &ok, d.runner()), "[]");
  EXPECT_EQ(batches, 0);
  EXPECT_TRUE(d.calls.empty());
}

// What docker 20.10 printed for "docker inspect C.7001 C.7099" after C.7099
// was gone: the found object on standard output, the complaint on standard
// error, exit status 1.
TEST(InspectBatched, AVanishedContainerDoesNotDropItsBatch) {
  std::vector<std::vector<std::string>> calls;
  ArgvRunner run = [&](const std::vector<std::string>& a) {
    calls.push_back(a);
    ExecOut r;
    r.status = 1;
    if (a.size() == 5) {
      r.out = data_text("vanished.stdout");
      r.err = data_text("vanished.stderr");
    } else {
      r.out = "[]\n";
      r.err = "Error: No such object: " + a.back() + "\n";
    }
    return r;
  };
  bool ok = false;
  json merged = json::parse(docker_inspect_batched({"C.7001", "C.7099"}, 10, {}, &ok, run));
  EXPECT_TRUE(ok);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0]["Name"], "/C.7001");
  // Only the missing id was asked about again.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"docker", "inspect", "--", "C.7099"}));
}

TEST(InspectBatched, OutputThatIsNotJsonFailsTheBatch) {
  ArgvRunner run = [](const std::vector<std::string>&) { return ExecOut{0, "Error response", ""}; };
  bool ok = true;
  EXPECT_EQ(docker_inspect_batched({"abc"}, 10, {}, &ok, run), "[]");
  EXPECT_FALSE(ok);
}

// --- List -----------------------------------------------------------------------

class ListTest : public ::testing::Test {
 protected:
  rig::TempDir tmp{"ostrid-list"};
  FakeDocker d;

  std::string upper(int n) { return tmp.path + "/upper" + std::to_string(n); }
  void add(int n, const std::string& key = "") {
    d.containers.push_back(instance(n, upper(n)));
    fs::create_directories(upper(n));
    if (!key.empty()) write_file(upper(n) + "/root/.ssh/authorized_keys", key);
  }
};

TEST_F(ListTest, ReadsInstancesInListingOrderAndSkipsForeignNames) {
  add(3);
  add(1);
  json foreign = instance(99);
  // The listing's expression finds it, the name check drops it. A rejected
  // name is logged once per process: no other test of this program uses it.
  foreign["Name"] = "/x-C.1269";
  d.containers.push_back(foreign);
  d.extra_lines = {"0123456789ab web", "0123456789ac backup_C.12", "0123456789ad C.12-web"};
  LogCapture log;
  OstridList l(d.runner());
  EXPECT_EQ(names_of(l.conts), (std::vector<std::string>{"C.3", "C.1"}));
  // Listed and inspected: x-C.1269 and C.12-web (which is gone); not web or backup_C.12.
  std::string inspected;
  for (const auto& c : d.calls)
    for (const auto& a : c) inspected += a + " ";
  EXPECT_EQ(inspected.find("0123456789ab"), std::string::npos);
  EXPECT_EQ(inspected.find("0123456789ac"), std::string::npos);
  EXPECT_NE(inspected.find("0123456789ad"), std::string::npos);
  EXPECT_NE(log.text().find("rejected instance name \"x-C.1269\""), std::string::npos);
  // The inspect text holds what became records, and reads back to them.
  json kept = json::parse(l.inspect_text);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["Name"], "/C.3");
  EXPECT_EQ(l.conts[0].writeable_path_, upper(3));
}

// The records carry the directories of the volumes docker made for the
// image's VOLUME lines (for the disk figures), not those of named volumes.
TEST_F(ListTest, RecordsCarryTheAnonymousVolumes) {
  add(4);
  const std::string anon = "/var/lib/docker/volumes/" + std::string(64, 'c') + "/_data";
  d.containers[0]["Mounts"] = json::parse(R"([
      {"Type": "volume", "Name": ")" + std::string(64, 'c') + R"(", "Source": ")" + anon + R"(", "Destination": "/d"},
      {"Type": "volume", "Name": "V.7", "Source": "/var/lib/docker/volumes/V.7/_data", "Destination": "/v"},
      {"Type": "bind", "Source": "/srv/x", "Destination": "/x"}])");
  OstridList l(d.runner());
  ASSERT_EQ(l.conts.size(), 1u);
  EXPECT_EQ(l.conts[0].anon_volumes_, std::vector<std::string>{anon});
}

TEST_F(ListTest, AFailedListingKeepsTheLastRecords) {
  add(1, "key-one");
  add(2);
  OstridList l(d.runner());
  ASSERT_EQ(l.conts.size(), 2u);
  const auto before = l.conts;
  const std::string text = l.inspect_text;

  d.ls_fails = true;
  EXPECT_FALSE(l.List());
  d.ls_fails = false;
  std::string not_json = "[{";
  EXPECT_FALSE(l.List(&not_json));
  std::string not_array = "{}";
  EXPECT_FALSE(l.List(&not_array));
  std::string unreadable = R"([{"Name":"/C.1","State":{}}])";
  EXPECT_FALSE(l.List(&unreadable));
  EXPECT_EQ(l.conts, before);
  EXPECT_EQ(l.inspect_text, text);

  EXPECT_TRUE(l.List());
  EXPECT_EQ(l.conts, before);
}

TEST_F(ListTest, AnInspectTextListsAsDockersOwnAnswer) {
  add(2, "key-two");
  add(1);
  json foreign = instance(99);
  foreign["Name"] = "/web";
  json objects = json::array({d.containers[0], foreign, d.containers[1]});
  const std::string text = objects.dump();
  OstridList from_docker(d.runner()), from_text(d.runner());
  ASSERT_TRUE(from_text.List(&text));
  EXPECT_EQ(names_of(from_text.conts), (std::vector<std::string>{"C.2", "C.1"}));
  EXPECT_EQ(from_text.conts, from_docker.conts);
  EXPECT_EQ(from_text.inspect_text, from_docker.inspect_text);
  EXPECT_EQ(json::parse(from_text.inspect_text), json::array({d.containers[0], d.containers[1]}));
  // The parsed form of assign_conts keeps the same objects the copying one does.
  std::vector<Container> list;
  json accepted;
  ASSERT_TRUE(from_text.assign_conts(list, objects, &accepted));
  EXPECT_EQ(accepted, json::array({d.containers[0], d.containers[1]}));
  // An object that is no instance record changes nothing.
  const auto before = from_text.conts;
  const std::string unreadable = R"([{"Name":"/C.1","State":{}}])";
  EXPECT_FALSE(from_text.List(&unreadable));
  EXPECT_EQ(from_text.conts, before);
  EXPECT_EQ(from_text.inspect_text, from_docker.inspect_text);
}

TEST_F(ListTest, AnEmptyInspectTextEmptiesTheList) {
  add(1);
  OstridList l(d.runner());
  ASSERT_EQ(l.conts.size(), 1u);
  std::string empty = "[]";
  EXPECT_TRUE(l.List(&empty));
  EXPECT_TRUE(l.conts.empty());
  EXPECT_EQ(l.inspect_text, "[]");
  d.containers.clear();
  EXPECT_TRUE(l.List());
  EXPECT_TRUE(l.conts.empty());
}

TEST_F(ListTest, KeysAreReadOnceAndCarriedByName) {
  add(1, "ssh-ed25519 AAAA one\n");
  OstridList l(d.runner());
  ASSERT_EQ(l.conts.size(), 1u);
  EXPECT_EQ(l.conts[0].SSHpubkey_, "ssh-ed25519 AAAA one\n");

  write_file(upper(1) + "/root/.ssh/authorized_keys", "changed");
  add(2, "ssh-ed25519 AAAA two");
  add(3);  // no key file: known as empty
  ASSERT_TRUE(l.List());
  EXPECT_EQ(find(l.conts, "C.1")->SSHpubkey_, "ssh-ed25519 AAAA one\n");
  EXPECT_EQ(find(l.conts, "C.2")->SSHpubkey_, "ssh-ed25519 AAAA two");
  EXPECT_EQ(find(l.conts, "C.3")->SSHpubkey_, "");

  // Gone from one listing, its key is read again when it comes back.
  auto saved = d.containers;
  d.containers.erase(d.containers.begin());
  ASSERT_TRUE(l.List());
  EXPECT_EQ(find(l.conts, "C.1"), nullptr);
  d.containers = saved;
  ASSERT_TRUE(l.List());
  EXPECT_EQ(find(l.conts, "C.1")->SSHpubkey_, "changed");
}

TEST_F(ListTest, VmLabelsCountOnlyWhenTheDaemonSetThem) {
  json c = data_json("containers.json");
  d.images = data_json("images.json").get<std::vector<json>>();
  d.containers = {c.at(0), c.at(3)};  // C.7001: labels set on the container; C.7004: from its image
  json orphan = c.at(0);  // its image is gone: whose labels they are cannot be told
  orphan["Name"] = "/C.7006";
  orphan["Id"] = std::string(64, 'e');
  orphan["Image"] = "sha256:" + std::string(64, 'f');
  d.containers.push_back(orphan);
  for (auto& o : d.containers) o["GraphDriver"]["Data"]["UpperDir"] = tmp.path;

  OstridList l(d.runner());
  ASSERT_EQ(l.conts.size(), 3u);
  const Container* set_by_daemon = find(l.conts, "C.7001");
  EXPECT_TRUE(OstridList::is_vm(*set_by_daemon));
  EXPECT_EQ(set_by_daemon->labels_.count("ostrid.vm.port.47811"), 1u);
  EXPECT_EQ(set_by_daemon->labels_.count("ostrid.rig.recipe"), 1u);
  EXPECT_FALSE(OstridList::is_vm(*find(l.conts, "C.7004")));
  EXPECT_FALSE(OstridList::is_vm(*find(l.conts, "C.7006")));
  EXPECT_EQ(find(l.conts, "C.7006")->labels_.count("ostrid.vm.port.47811"), 0u);

  // Image labels are looked up once per image id.
  size_t runs = d.inspect_runs();
  ASSERT_TRUE(l.List());
  EXPECT_EQ(d.inspect_runs(), runs + 1 + 1);  // the containers, and the one image still unknown
}

TEST(DaemonLabels, ImageLabelsOfTheSameValueAreTheImages) {
  using M = std::map<std::string, std::string>;
  const M container = {{"tarn.vm.is_vm", "y"},         {"tarn.vm.wait_ssh", "y"},
                       {"tarn.vm.memory_reservation", "512"}, {"ostrid.vm.port.40022", "22/tcp"},
                       {"ostrid.creation", "7:8:b"},        {"maintainer", "renter"}};
  struct Case {
    const char* what;
    bool known;
    M image;
    M expect;
  } cases[] = {
      {"image without labels", true, {}, container},
      {"image labels unknown", false, {}, {{"maintainer", "renter"}}},
      {"image carries the same values",
       true,
       {{"tarn.vm.is_vm", "y"}, {"ostrid.vm.port.40022", "22/tcp"}, {"ostrid.creation", "7:8:b"}, {"maintainer", "renter"}},
       {{"tarn.vm.wait_ssh", "y"}, {"tarn.vm.memory_reservation", "512"}, {"maintainer", "renter"}}},
      {"daemon overrode the image's value",
       true,
       {{"tarn.vm.is_vm", "n"}, {"tarn.vm.memory_reservation", "1"}, {"ostrid.creation", "7:8:c"}},
       container},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(daemon_labels(container, k.known ? &k.image : nullptr), k.expect);
  }
  // A value longer than any the daemon sets is the image's, whatever the
  // image's labels say; with them unknown, no creation label is kept apart.
  const std::string longer(kMaxDaemonLabelValue + 1, '7');
  const M none;
  EXPECT_EQ(daemon_labels({{"ostrid.creation", longer}, {"tarn.vm.is_vm", "y"}, {"maintainer", longer}}, &none),
            (M{{"tarn.vm.is_vm", "y"}, {"maintainer", longer}}));
  Container c;
  c.labels_ = {{"ostrid.creation", longer}};
  apply_daemon_labels(c, nullptr);
  EXPECT_EQ(c.unchecked_creation_label_, "");
  c.labels_ = {{"ostrid.creation", "7:8:b"}};
  apply_daemon_labels(c, nullptr);
  EXPECT_EQ(c.unchecked_creation_label_, "7:8:b");
  EXPECT_TRUE(c.labels_.empty());

  EXPECT_TRUE(is_vm_runner_label("ostrid.vm.port.1"));
  EXPECT_FALSE(is_vm_runner_label("ostrid.vm.portx"));
  EXPECT_FALSE(is_vm_runner_label("tarn.vm.other"));
  EXPECT_TRUE(is_daemon_label("ostrid.creation"));
  EXPECT_TRUE(is_daemon_label("tarn.vm.is_vm"));
  EXPECT_FALSE(is_daemon_label("ostrid.image"));
}

// --- one object's trouble is its own ----------------------------------------------

std::string listed_id(const json& o) { return o["Id"].get<std::string>().substr(0, 12); }

// Instances C.1 to C.n in `d`, and the ids docker's listing gives of them.
std::vector<std::string> listed_instances(FakeDocker& d, int n) {
  std::vector<std::string> ids;
  for (int i = 1; i <= n; ++i) {
    d.containers.push_back(instance(i));
    ids.push_back(listed_id(d.containers.back()));
  }
  return ids;
}

// A renter's labels past the inspection's bound.
void make_huge(json& o) { o["Config"]["Labels"]["renter.blob"] = std::string(kInspectRunBytes, 'x'); }

TEST(InspectEach, OneIdsTroubleIsItsOwn) {
  struct Case {
    const char* what;
    std::function<void(FakeDocker&, json&, const std::string&)> trouble;
    bool fails;      // the id is reported failed
    bool by_fields;  // its object is the fields the daemon reads
  } cases[] = {
      {"docker cannot answer for it", [](FakeDocker& d, json&, const std::string& id) { d.unanswerable.insert(id); },
       true, false},
      {"its inspection outlives the bound", [](FakeDocker& d, json&, const std::string& id) { d.slow.insert(id); },
       true, false},
      {"it is too large to read whole", [](FakeDocker&, json& o, const std::string&) { make_huge(o); }, false, true},
      {"even the fields the daemon reads are past the bound",
       [](FakeDocker&, json& o, const std::string&) {
         make_huge(o);
         o["Config"]["Env"].push_back("NVIDIA_VISIBLE_DEVICES=" + std::string(kInspectRunBytes, '1'));
       },
       true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    FakeDocker d;
      const std::vector<std::string> ids = listed_instances(d, 12);
    k.trouble(d, d.containers[3], ids[3]);
    int batches = 0;
    LogCapture log;
    Inspected got = inspect_each(ids, InspectKind::container, 10, [&] { ++batches; }, d.runner());
    EXPECT_EQ(batches, 2);
    EXPECT_EQ(got.failed, k.fails ? std::vector<std::string>{ids[3]} : std::vector<std::string>{});
    std::map<std::string, json> by_name;
    for (const auto& o : got.objects) by_name[o["Name"].get<std::string>()] = o;
    ASSERT_EQ(by_name.size(), k.fails ? 11u : 12u);
    for (int i = 1; i <= 12; ++i) {
      auto it = by_name.find("/C." + std::to_string(i));
      if (i == 4 && k.fails) {
        EXPECT_EQ(it, by_name.end());
        continue;
      }
      ASSERT_NE(it, by_name.end()) << i;
      const json& want = d.containers[i - 1];
      EXPECT_EQ(it->second, i == 4 && k.by_fields ? FakeDocker::fields_of(want, true) : want) << i;
    }
    if (k.fails) {
      EXPECT_NE(log.text().find("docker_inspect_batched: " + ids[3] + " not inspected: "), std::string::npos);
      EXPECT_NE(log.text().find("Failed to inspect batch starting at index 0: "), std::string::npos);
    }
  }
}

TEST(InspectEach, TheMemoAsksTroubledIdsTheirWayAtOnce) {
  FakeDocker d;
  const std::vector<std::string> ids = listed_instances(d, 5);
  make_huge(d.containers[1]);
  d.slow.insert(ids[3]);
  InspectMemo memo;
  inspect_each(ids, InspectKind::container, 10, {}, d.runner(), &memo);
  EXPECT_EQ(memo.ask(ids[1]), InspectMemo::Ask::fields);
  EXPECT_EQ(memo.ask(ids[3]), InspectMemo::Ask::alone);
  EXPECT_EQ(memo.size(), 2u);

  // C.4 alone, one batch of the others, C.2 by its fields only.
  d.calls.clear();
  Inspected got = inspect_each(ids, InspectKind::container, 10, {}, d.runner(), &memo);
  ASSERT_EQ(d.calls.size(), 3u);
  EXPECT_EQ(d.calls[0], (std::vector<std::string>{"docker", "inspect", "--", ids[3]}));
  EXPECT_EQ(d.calls[1], (std::vector<std::string>{"docker", "inspect", "--", ids[0], ids[2], ids[4]}));
  EXPECT_EQ(d.calls[2], inspect_fields_argv(InspectKind::container, ids[1]));
  EXPECT_EQ(got.failed, std::vector<std::string>{ids[3]});
  EXPECT_EQ(got.objects.size(), 4u);

  // Answering again, it goes back to the batches; ids no longer listed are
  // forgotten.
  d.slow.clear();
  got = inspect_each(ids, InspectKind::container, 10, {}, d.runner(), &memo);
  EXPECT_TRUE(got.failed.empty());
  EXPECT_EQ(memo.ask(ids[3]), InspectMemo::Ask::batch);
  memo.keep_only({ids[0], ids[3]});
  EXPECT_EQ(memo.size(), 0u);
}

// Batches that outlive their bound are asked id by id, until two ids alone
// outlived it: an engine stuck for every id costs a bound per batch and two,
// not one per id.
TEST(InspectEach, AStuckEngineCostsABoundPerBatchNotOnePerId) {
  FakeDocker d;
  const std::vector<std::string> ids = listed_instances(d, 25);
  d.slow.insert(ids.begin(), ids.end());
  InspectMemo memo;
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    d.calls.clear();
    Inspected got = inspect_each(ids, InspectKind::container, 10, {}, d.runner(), &memo);
    EXPECT_EQ(std::set<std::string>(got.failed.begin(), got.failed.end()), std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_TRUE(got.objects.empty());
    EXPECT_EQ(d.inspect_runs(), 3u + 2u);
    // The two that outlived the bound alone are asked alone; the others go
    // back to the batches, where an answering engine reads them at once.
    EXPECT_EQ(memo.size(), 2u);
    EXPECT_EQ(memo.ask(ids[0]), InspectMemo::Ask::alone);
    EXPECT_EQ(memo.ask(ids[1]), InspectMemo::Ask::alone);
  }
  d.slow = {ids[0]};
  Inspected got = inspect_each(ids, InspectKind::container, 10, {}, d.runner(), &memo);
  EXPECT_EQ(got.failed, std::vector<std::string>{ids[0]});
  EXPECT_EQ(got.objects.size(), 24u);
}

// The state of an instance that failed alone: its last record (or what the
// listing says), marked; the others read afresh.
class FailsAlone : public ListTest {
 protected:
  void SetUp() override {
    for (int n : {1, 2, 3}) add(n, "key-" + std::to_string(n));
  }
  std::string id(int i) { return listed_id(d.containers[i]); }
};

TEST_F(FailsAlone, AnInstanceThatCannotBeInspectedKeepsItsLastRecord) {
  d.images = data_json("images.json").get<std::vector<json>>();
  struct Case {
    const char* what;
    std::function<void(FakeDocker&)> trouble;
  } cases[] = {
      {"docker cannot answer for it", [&](FakeDocker& f) { f.unanswerable.insert(id(1)); }},
      {"its inspection outlives the bound", [&](FakeDocker& f) { f.slow.insert(id(1)); }},
      {"its image's labels cannot be read",
       [&](FakeDocker& f) {
         const std::string image = "sha256:" + std::string(60, 'b') + "0002";
         f.containers[1]["Image"] = image;
         f.images.push_back(json{{"Id", image}, {"Config", {{"Labels", nullptr}}}});
         f.unanswerable.insert(image.substr(7));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    FakeDocker saved = d;
    OstridList l(d.runner());
    ASSERT_EQ(l.conts.size(), 3u);
    const Container before = l.conts[1];
    const json before_object = json::parse(l.inspect_text).at(1);
    EXPECT_FALSE(before.inspection_failed_);

    for (auto& c : d.containers) c["State"]["Status"] = "exited";
    k.trouble(d);
    LogCapture log;
    ASSERT_TRUE(l.List());
    ASSERT_EQ(names_of(l.conts), (std::vector<std::string>{"C.1", "C.2", "C.3"}));
    Container expect = before;
    expect.inspection_failed_ = true;
    EXPECT_EQ(l.conts[1], expect);
    EXPECT_EQ(l.conts[0].status_, "exited");
    EXPECT_EQ(l.conts[2].status_, "exited");
    EXPECT_FALSE(l.conts[0].inspection_failed_ || l.conts[2].inspection_failed_);
    EXPECT_EQ(json::parse(l.inspect_text).at(1), before_object);
    EXPECT_TRUE(l.images_known());
    EXPECT_NE(log.text().find("List() C.2 not inspected; its last record is kept"), std::string::npos);

    // Once docker answers, it is read again.
    d = saved;
    ASSERT_TRUE(l.List());
    EXPECT_EQ(l.conts[1].status_, "running");
    EXPECT_FALSE(l.conts[1].inspection_failed_);
  }
}

TEST_F(FailsAlone, WithoutAnEarlierRecordOnlyTheListingIsKnown) {
  d.slow.insert(id(2));
  LogCapture log;
  OstridList l(d.runner());
  ASSERT_TRUE(l.listed);
  ASSERT_EQ(names_of(l.conts), (std::vector<std::string>{"C.1", "C.2", "C.3"}));
  Container expect;
  expect.name_ = "C.3";
  expect.id_ = id(2);  // as listed
  expect.SSHpubkey_ = "unknown";
  expect.inspection_failed_ = true;
  EXPECT_EQ(l.conts[2], expect);
  EXPECT_EQ(json::parse(l.inspect_text).at(2), (json{{"Id", id(2)}, {"Name", "/C.3"}}));
  EXPECT_FALSE(l.images_known());
  EXPECT_NE(log.text().find("List() C.3 not inspected; only its listing's name and id are known"),
            std::string::npos);
}

// An instance too large to read whole (a renter's labels or environment) is
// read through the fields the daemon uses: the same record as far as the
// daemon reads it, the same report.
TEST_F(ListTest, AnInstanceTooLargeToReadWholeReadsAsItsFields) {
  json c = data_json("containers.json");
  d.images = data_json("images.json").get<std::vector<json>>();
  d.containers = {c.at(0), c.at(3)};  // a VM runner with its own labels; one with its image's
  for (auto& o : d.containers) {
    o["GraphDriver"]["Data"]["UpperDir"] = tmp.path;
    o["Config"]["Env"].push_back("NVIDIA_VISIBLE_DEVICES=0,1");
    o["Config"]["Env"].push_back("RENTER=x");
  }
  OstridList whole(d.runner());
  const json whole_report = whole.conList2();
  for (auto& o : d.containers) {
    make_huge(o);
    o["Config"]["Env"].push_back("RENTER_BLOB=" + std::string(kInspectRunBytes, 'y'));
  }
  d.calls.clear();
  OstridList by_fields(d.runner());
  ASSERT_EQ(by_fields.conts.size(), 2u);
  // The read view: what the daemon reads of a record.
  auto read_view = [](Container r) {
    std::erase_if(r.labels_, [](const auto& kv) { return !is_daemon_label(kv.first) && kv.first != kRequestedImageLabel; });
    std::erase_if(r.env_, [](const auto& kv) {
      return std::find(std::begin(kListedEnvNames), std::end(kListedEnvNames), kv.first) == std::end(kListedEnvNames);
    });
    return r;
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(whole.conts[i].name_);
    EXPECT_EQ(by_fields.conts[i], read_view(whole.conts[i]));
    EXPECT_EQ(by_fields.conts[i].env_.at("NVIDIA_VISIBLE_DEVICES"), "0,1");
  }
  EXPECT_TRUE(OstridList::is_vm(by_fields.conts[0]));
  EXPECT_LT(by_fields.inspect_text.size(), size_t{64} << 10);
  EXPECT_EQ(by_fields.conList2(), whole_report);
  // Once known, neither is asked for whole again.
  d.calls.clear();
  ASSERT_TRUE(by_fields.List());
  for (const auto& a : d.calls) EXPECT_FALSE(a.size() > 2 && a[1] == "inspect" && a[2] == "--") << a.back();
}

// One image's trouble is its own too: one too large to read whole is read
// through the fields the daemon uses, one docker does not answer for keeps
// its last inspection (or is left out), and the list of the others is fresh.
TEST(LocalImages, OneImagesTroubleIsItsOwn) {
  FakeDocker d;
  for (int n = 1; n <= 4; ++n) {
    char id[65];
    std::snprintf(id, sizeof id, "%02d%062x", n, n);
    d.images.push_back({{"Id", std::string("sha256:") + id},
                        {"RepoTags", json::array({"renter/i:" + std::to_string(n)})},
                        {"Size", 1000 * n},
                        {"Config", {{"Labels", {{"n", std::to_string(n)}}}}}});
  }
  auto short_id = [&](int i) { return d.images[i]["Id"].get<std::string>().substr(7, 12); };
  InspectMemo memo;
  auto first = inspect_local_images("[]", memo, {}, d.runner());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 4u);
  const std::string last = first->dump();

  make_huge(d.images[1]);
  d.images[2]["Size"] = 1;
  d.unanswerable.insert(short_id(2));
  d.images.push_back({{"Id", "sha256:" + std::string(64, 'f')}});
  d.unanswerable.insert(std::string(12, 'f'));
  d.images[0]["Size"] = 7;
  LogCapture log;
  auto now = inspect_local_images(last, memo, {}, d.runner());
  ASSERT_TRUE(now);
  std::map<std::string, json> by_id;
  for (const auto& o : *now) by_id[o["Id"].get<std::string>()] = o;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id.at(d.images[0]["Id"]), d.images[0]);                                // fresh
  EXPECT_EQ(by_id.at(d.images[1]["Id"]), FakeDocker::fields_of(d.images[1], false));  // its fields
  EXPECT_EQ(by_id.at(d.images[2]["Id"]).at("Size"), 3000);                            // as last seen
  EXPECT_EQ(by_id.at(d.images[3]["Id"]), d.images[3]);
  EXPECT_NE(log.text().find("image list: " + short_id(2) + " not inspected; its last inspection is kept"),
            std::string::npos);
  EXPECT_NE(log.text().find("image list: ffffffffffff not inspected; left out until it can be"), std::string::npos);
  EXPECT_EQ(memo.ask(short_id(1)), InspectMemo::Ask::fields);
  // Docker not listing the images is no empty host.
  d.ls_fails = true;
  EXPECT_FALSE(inspect_local_images(last, memo, {}, d.runner()));
}

// --- image labels: what the daemon reads, of images in use --------------------

// A renter's image with labels of its own besides the daemon's keys.
json renter_image(int n, size_t label_bytes) {
  char id[65];
  std::snprintf(id, sizeof id, "%064x", 0x5a000 + n);
  json img = {{"Id", std::string("sha256:") + id}, {"RepoTags", json::array({"renter/img:" + std::to_string(n)})}};
  img["Config"]["Labels"] = {{"tarn.vm.is_vm", "y"}, {"renter.notes", std::string(label_bytes, 'n')},
                             {"ostrid.creation", std::string(kMaxDaemonLabelValue + 1, '7')}};
  return img;
}

size_t allocated_bytes() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

TEST(ImageLabelCache, HoldsTheDaemonsLabelsOfTheImagesListedInstancesUse) {
  FakeDocker d;
  for (int n = 1; n <= 3; ++n) {
    d.images.push_back(renter_image(n, 1000));
    d.containers.push_back(instance(900 + n));
    d.containers.back()["Image"] = d.images.back()["Id"];
  }
  OstridList l(d.runner());
  auto cache = OstridList::image_label_cache();
  ASSERT_EQ(cache.size(), 3u);
  for (const auto& [id, labels] : cache) EXPECT_EQ(labels, (std::map<std::string, std::string>{{"tarn.vm.is_vm", "y"}}));
  // The image's own VM label is no daemon's.
  for (const auto& c : l.conts) EXPECT_FALSE(OstridList::is_vm(c)) << c.name_;

  // Its instance gone, an image's entry goes.
  d.containers.erase(d.containers.begin());
  ASSERT_TRUE(l.List());
  cache = OstridList::image_label_cache();
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.count(d.images[0]["Id"].get<std::string>().substr(7)), 0u);
  // A failed listing changes nothing.
  d.ls_fails = true;
  EXPECT_FALSE(l.List());
  EXPECT_EQ(OstridList::image_label_cache().size(), 2u);
}

TEST(ImageLabelCache, MemoryDoesNotGrowWithTheImagesSeenOverTime) {
  FakeDocker d;
  d.containers.push_back(instance(950));
  OstridList l(d.runner());
  auto one_more = [&](int n) {
    d.images.assign(1, renter_image(n, 64 << 10));
    d.containers[0]["Image"] = d.images[0]["Id"];
    ASSERT_TRUE(l.List());
    d.calls.clear();
  };
  for (int n = 0; n < 10; ++n) one_more(n);
  const size_t before = allocated_bytes();
  for (int n = 10; n < 210; ++n) one_more(n);
  const size_t after = allocated_bytes();
  // 200 images of 64 KiB of labels each: 13 MB if they were kept.
  EXPECT_LT(after, before + (size_t{1} << 20)) << "grew by " << after - before;
  EXPECT_EQ(OstridList::image_label_cache().size(), 1u);
}

// --- writable path ------------------------------------------------------------

TEST(WritablePath, SourcesInOrder) {
  FakeDocker d;
  auto obj = [](json data, const std::string& id) {
    json j = {{"GraphDriver", {{"Data", data}}}};
    if (!id.empty()) j["Id"] = id;
    return j;
  };
  std::string id1(64, '1'), id2(64, '2'), id3(64, '3');
  EXPECT_EQ(OstridList::get_container_writeable_path(
                obj({{"UpperDir", "/var/lib/docker/overlay2/abc/diff"}}, id1), d.runner()),
            "/var/lib/docker/overlay2/abc/diff");
  EXPECT_EQ(OstridList::get_container_writeable_path(
                obj({{"UpperDir", ""}, {"DeviceName", "docker-8:1-1234-f00d"}}, id1), d.runner()),
            "/var/lib/docker/devicemapper/mnt/f00d/rootfs");
  EXPECT_EQ(OstridList::get_container_writeable_path(obj({{"DeviceName", "f00d"}}, id1), d.runner()),
            "/var/lib/docker/devicemapper/mnt/f00d/rootfs");
  EXPECT_EQ(OstridList::get_container_writeable_path(obj({{"DeviceName", "docker-.."}}, id1), d.runner()),
            "");
  EXPECT_TRUE(d.calls.empty());

  // containerd: the snapshot's upper directory, cached per id
  d.ctr_output = "mount -t overlay overlay -o index=off,upperdir=/var/lib/containerd/snap/7/fs,workdir=/w\n";
  EXPECT_EQ(OstridList::get_container_writeable_path(obj(nullptr, id2), d.runner()),
            "/var/lib/containerd/snap/7/fs");
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0], (std::vector<std::string>{"sudo", "ctr", "-n", "moby", "snapshots", "mounts",
                                                  "/dev/null", id2}));
  d.ctr_output = "";
  EXPECT_EQ(OstridList::get_container_writeable_path(obj(nullptr, id2), d.runner()),
            "/var/lib/containerd/snap/7/fs");
  EXPECT_EQ(d.calls.size(), 1u);

  // no upperdir: nothing cached, asked again next time; the last option is trimmed
  EXPECT_EQ(OstridList::get_container_writeable_path(obj(nullptr, id3), d.runner()), "");
  d.ctr_output = "lowerdir=/l,upperdir=/u/fs\n";
  EXPECT_EQ(OstridList::get_container_writeable_path(obj(nullptr, id3), d.runner()), "/u/fs");
  EXPECT_EQ(d.calls.size(), 3u);

  // an id that is not docker's never reaches the command
  EXPECT_EQ(OstridList::get_container_writeable_path(obj(nullptr, "x; reboot"), d.runner()), "");
  EXPECT_EQ(OstridList::get_container_writeable_path(obj(nullptr, ""), d.runner()), "");
  EXPECT_EQ(d.calls.size(), 3u);
}

// --- read_state: the renter's file, read as root -------------------------------

class ReadState : public ::testing::Test {
 protected:
  rig::TempDir tmp{"ostrid-list"};
  FakeDocker d;
  OstridList l{d.runner()};
  std::string layer() { return tmp.path + "/layer"; }
  std::string host_secret() { return tmp.path + "/host/authorized_keys"; }

  void SetUp() override {
    write_file(host_secret(), "HOST-SECRET");
    fs::create_directories(layer() + "/root/.ssh");
  }
  std::string read() {
    Container c;
    c.name_ = "C.1";
    c.SSHpubkey_ = "unknown";
    c.writeable_path_ = layer();
    l.read_state(c);
    return c.SSHpubkey_;
  }
  std::string keyfile() { return layer() + "/root/.ssh/authorized_keys"; }
};

TEST_F(ReadState, ARegularFileIsTheKey) {
  write_file(keyfile(), "ssh-ed25519 AAAA renter\n");
  EXPECT_EQ(read(), "ssh-ed25519 AAAA renter\n");
}

TEST_F(ReadState, AMissingFileIsAnEmptyKey) {
  EXPECT_EQ(read(), "");
  fs::remove_all(layer() + "/root");
  EXPECT_EQ(read(), "");
}

TEST_F(ReadState, HostileFilesAreNeverFollowedOrOpened) {
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"key file is a link to a host file", [&] { fs::create_symlink(host_secret(), keyfile()); }},
      {"key file is a relative link",
       [&] { fs::create_symlink("../../../host/authorized_keys", keyfile()); }},
      {".ssh is a link to a host directory",
       [&] {
         fs::remove_all(layer() + "/root/.ssh");
         fs::create_directory_symlink(tmp.path + "/host", layer() + "/root/.ssh");
       }},
      {"root is a link to a host directory",
       [&] {
         fs::remove_all(layer() + "/root");
         fs::create_directories(tmp.path + "/hostroot/.ssh");
         write_file(tmp.path + "/hostroot/.ssh/authorized_keys", "HOST-SECRET");
         fs::create_directory_symlink(tmp.path + "/hostroot", layer() + "/root");
       }},
      // A reader that opened this would wait for a writer for ever.
      {"key file is a FIFO", [&] { ASSERT_EQ(::mkfifo(keyfile().c_str(), 0600), 0); }},
      {"key file is a directory", [&] { fs::create_directories(keyfile()); }},
      {"key file is larger than any key list",
       [&] { write_file(keyfile(), std::string(OstridList::max_key_file + 1, 'a')); }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(layer());
    fs::create_directories(layer() + "/root/.ssh");
    k.plant();
    LogCapture log;
    EXPECT_EQ(read(), "");
    EXPECT_NE(log.text().find("read_state: C.1 key file refused"), std::string::npos);
  }
}

TEST_F(ReadState, OnlyAnUnknownKeyIsReadAndOnlyWithAWritablePath) {
  write_file(keyfile(), "file key");
  Container known;
  known.SSHpubkey_ = "";
  known.writeable_path_ = layer();
  l.read_state(known);
  EXPECT_EQ(known.SSHpubkey_, "");

  // Without a writable path the host's own /root must not be read.
  Container nowhere;
  nowhere.name_ = "C.2";
  nowhere.SSHpubkey_ = "unknown";
  l.read_state(nowhere);
  EXPECT_EQ(nowhere.SSHpubkey_, "unknown");
}

// --- queries ------------------------------------------------------------------------

TEST(VmQueries, RunningVmsAndTheirGpus) {
  FakeDocker d;
  OstridList l(d.runner());
  auto rec = [](const std::string& name, const std::string& status, const std::string& vm,
                const char* gpus) {
    Container c;
    c.name_ = name;
    c.status_ = status;
    if (!vm.empty()) c.labels_["tarn.vm.is_vm"] = vm;
    if (gpus) c.env_["NVIDIA_VISIBLE_DEVICES"] = gpus;
    return c;
  };
  l.conts = {rec("C.1", "running", "y", "0,1,2"), rec("C.2", "running", "y", ""),
             rec("C.3", "exited", "y", "3"),      rec("C.4", "running", "yes", "4"),
             rec("C.5", "running", "", "5"),      rec("C.6", "running", "y", nullptr),
             rec("C.7", "paused", "", nullptr)};
  EXPECT_EQ(l.count_vm_gpus(), 3 + 1);
  EXPECT_EQ(names_of(l.cur_running()), (std::vector<std::string>{"C.1", "C.2", "C.4", "C.5", "C.6"}));
  EXPECT_EQ(names_of(l.cur_vm_running()), (std::vector<std::string>{"C.1", "C.2", "C.6"}));
  EXPECT_FALSE(OstridList::is_vm(l.conts[3]));
}

// --- the real engine -------------------------------------------------------------

std::vector<std::string> ours(const std::vector<Container>& list, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& c : list)
    if (std::find(names.begin(), names.end(), c.name_) != names.end()) out.push_back(c.name_);
  std::sort(out.begin(), out.end());
  return out;
}

// The bounded runner is how a secret reaches one program: a value set in its
// environment at start (byte for byte, over an inherited variable of the same
// name) and a text on its standard input larger than a pipe holds, while the
// caller's environment stays as it was and nothing of either is logged.
TEST(RunArgvBounded, EnvironmentAndInputReachTheProgramAlone) {
  ::setenv("OSTRID_TEST_INHERITED", "caller's", 1);
  std::vector<std::string> before;
  for (char** e = environ; e && *e; ++e) before.emplace_back(*e);
  const std::string value = "first-secret line\nsecond\ttab \r\x01 end\n";
  LogCapture log;
  ExecOut r = run_argv_bounded({"cat", "/proc/self/environ"}, std::chrono::seconds(20),
                               {{"OSTRID_TEST_VALUE", value}, {"OSTRID_TEST_INHERITED", "the program's"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("\0OSTRID_TEST_VALUE=") + value + '\0'), std::string::npos);
  EXPECT_NE(r.out.find(std::string("\0OSTRID_TEST_INHERITED=the program's") + '\0'), std::string::npos);
  EXPECT_EQ(r.out.find("OSTRID_TEST_INHERITED=caller's"), std::string::npos);

  std::string input;
  while (input.size() < 300000) input += "NAME=input-secret line " + std::to_string(input.size()) + "\n";
  r = run_argv_bounded({"cat"}, std::chrono::seconds(20), {}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, input);
  // A program that reads nothing does not hold the runner up.
  r = run_argv_bounded({"true"}, std::chrono::seconds(20), {}, input);
  EXPECT_EQ(r.status, 0);

  std::vector<std::string> after;
  for (char** e = environ; e && *e; ++e) after.emplace_back(*e);
  EXPECT_EQ(after, before);
  EXPECT_EQ(::getenv("OSTRID_TEST_VALUE"), nullptr);
  EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
  ::unsetenv("OSTRID_TEST_INHERITED");
}

TEST(OstridListRig, ListsManyInstancesInBatchesSkipsForeignOnesAndSurvivesAVanishingOne) {
  REQUIRE_RIG();
  const std::string image = rig::get("OSTRID_TEST_IMAGE");
  rig::DockerGuard made;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back(made.instance_name());
    ASSERT_EQ(rig::sh("docker create --name " + names.back() + " " + image + " true >/dev/null"), 0);
  }
  unsigned long n = rig::unique_instance_number();
  std::vector<std::string> foreign = {"web-" + std::to_string(n), "x-C." + std::to_string(n)};
  for (const auto& f : foreign) {
    made.container(f);
    ASSERT_EQ(rig::sh("docker create --name " + f + " " + image + " true >/dev/null"), 0);
  }
  const std::string gone = names[5];
  int inspects = 0;
  ArgvRunner run = [&](const std::vector<std::string>& a) {
    if (a.size() > 1 && a[1] == "inspect" && inspects++ == 0)
      rig::sh("docker rm -f " + gone + " >/dev/null 2>&1");
    return run_docker_query(a);
  };
  std::vector<std::string> all = names;
  all.insert(all.end(), foreign.begin(), foreign.end());
  {
    OstridList l(run);
    std::vector<std::string> expect = names;
    expect.erase(std::find(expect.begin(), expect.end(), gone));
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(ours(l.conts, all), expect);
    EXPECT_GE(inspects, 2);
    for (const auto& c : l.conts) {
      if (std::find(names.begin(), names.end(), c.name_) == names.end()) continue;
      EXPECT_EQ(c.status_, "created");
      EXPECT_EQ(c.base_image_, image);
      std::string upper;
      rig::sh("docker inspect -f '{{.GraphDriver.Data.UpperDir}}' " + c.name_, &upper);
      EXPECT_EQ(c.writeable_path_ + "\n", upper);
    }
    // A second refresh sees the same.
    ASSERT_TRUE(l.List());
    EXPECT_EQ(ours(l.conts, all), expect);
  }
}

TEST(OstridListRig, ReadsTheRentersKeyWithoutFollowingWhatTheRenterPlanted) {
  REQUIRE_RIG();
  const std::string image = rig::get("OSTRID_TEST_IMAGE");
  rig::TempDir tmp{"ostrid-list"};
  write_file(tmp.path + "/host/authorized_keys", "HOST-SECRET");
  rig::DockerGuard made;
  struct Case {
    std::string name, script, expect;
  } cases[] = {
      {made.instance_name(), "echo \"ssh-ed25519 AAAA renter\" > /root/.ssh/authorized_keys",
       "ssh-ed25519 AAAA renter\n"},
      {made.instance_name(), "ln -s " + tmp.path + "/host/authorized_keys /root/.ssh/authorized_keys", ""},
      {made.instance_name(), "mkfifo /root/.ssh/authorized_keys", ""},
      {made.instance_name(), "rmdir /root/.ssh && ln -s " + tmp.path + "/host /root/.ssh", ""},
  };
  std::vector<std::string> names;
  for (const auto& k : cases) {
    names.push_back(k.name);
    ASSERT_EQ(rig::sh("docker run --name " + k.name + " " + image + " sh -c 'mkdir -p /root/.ssh && " +
                      k.script + "' >/dev/null"),
              0);
  }
  OstridList l;
  ASSERT_EQ(ours(l.conts, names).size(), 4u);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.script);
    const Container* c = find(l.conts, k.name);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->writeable_path_.empty());
    EXPECT_EQ(c->SSHpubkey_, k.expect);
  }
}

TEST(OstridListRig, VmLabelsFromTheRentersImageDoNotMakeAVm) {
  REQUIRE_RIG();
  const std::string image = rig::get("OSTRID_TEST_IMAGE");
  rig::DockerGuard made;
  const std::string base = made.instance_name();
  const std::string labelled = "ostrid-records-vm-" + std::to_string(rig::unique_instance_number()) + ":1";
  made.image(labelled);
  ASSERT_EQ(rig::sh("docker create --name " + base + " " + image + " true >/dev/null"), 0);
  ASSERT_EQ(rig::sh("docker commit --change 'LABEL tarn.vm.is_vm=y' --change "
                    "'LABEL ostrid.vm.port.40022=22/tcp' " +
                    base + " " + labelled + " >/dev/null"),
            0);
  struct Case {
    std::string name, args;
    bool vm;
  } cases[] = {
      {made.instance_name(), labelled, false},                             // the image's claim
      {made.instance_name(), "--label tarn.vm.is_vm=y " + labelled, false},  // same value: the image's
      {made.instance_name(), "--label tarn.vm.is_vm=y " + image, true},     // set on the container
  };
  std::vector<std::string> names;
  for (const auto& k : cases) {
    names.push_back(k.name);
    ASSERT_EQ(rig::sh("docker create --name " + k.name + " " + k.args + " true >/dev/null"), 0);
  }
  OstridList l;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    const Container* c = find(l.conts, k.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(OstridList::is_vm(*c), k.vm);
    EXPECT_EQ(c->labels_.count("ostrid.vm.port.40022"), 0u);
  }
}


// What the daemon reads of a record: the labels and environment entries it
// reads, and every other member.
Container read_view(Container r) {
  std::erase_if(r.labels_,
                [](const auto& kv) { return !is_daemon_label(kv.first) && kv.first != kRequestedImageLabel; });
  std::erase_if(r.env_, [](const auto& kv) {
    return std::find(std::begin(kListedEnvNames), std::end(kListedEnvNames), kv.first) == std::end(kListedEnvNames);
  });
  return r;
}

// The template of the fields the daemon reads gives, with Debian's 20.10
// client and the one first on the PATH, records, reports and image records
// that are what a whole inspection gives, as far as the daemon reads them: a
// running instance with the daemon's labels, environment entries, published
// ports, a bind and an anonymous volume; one created from an image's id with
// the requested image's label, whose image carries labels of the daemon's
// keys (one longer than any the daemon sets) and exposes a port.
TEST(OstridListRig, TheFieldsTheDaemonReadsAreWhatAWholeInspectionReads) {
  REQUIRE_RIG();
  const std::string image = rig::get("OSTRID_TEST_IMAGE");
  rig::TempDir tmp{"ostrid-fields"};
  rig::DockerGuard made;
  const std::string vm = made.instance_name(), from_id = made.instance_name(), base = made.instance_name();
  const std::string labelled = "ostrid-records-fields-" + std::to_string(rig::unique_instance_number()) + ":1";
  made.image(labelled);
  ASSERT_EQ(rig::run({"docker", "run", "-d", "--name", vm, "--network", "bridge", "--label", "tarn.vm.is_vm=y",
                      "--label", "ostrid.vm.port.47999=22/tcp", "--label", "ostrid.creation=12:34:boot",
                      "--label", "renter.note=x", "-e", "NVIDIA_VISIBLE_DEVICES=0,1", "-e", "TARN_DEVICE_IDXS=3",
                      "-e", "OTHER=y=z", "-p", "127.0.0.1::22/tcp", "-p", "127.0.0.1::53/udp", "-v",
                      tmp.path + ":/mnt/host", "-v", "/data", image, "sleep", "600"}),
            0);
  ASSERT_EQ(rig::run({"docker", "create", "--name", base, image, "true"}), 0);
  ASSERT_EQ(rig::run({"docker", "commit", "--change", "LABEL tarn.vm.is_vm=y", "--change",
                      "LABEL ostrid.creation=" + std::string(kMaxDaemonLabelValue + 1, '9'), "--change",
                      "LABEL renter.l=z", "--change", "ENV NVIDIA_VISIBLE_DEVICES=all", "--change", "EXPOSE 8080",
                      base, labelled}),
            0);
  std::string image_id;
  ASSERT_EQ(rig::run({"docker", "image", "inspect", "--format", "{{.Id}}", labelled}, &image_id), 0);
  image_id = rig::trimmed(image_id);
  ASSERT_EQ(rig::run({"docker", "create", "--name", from_id, "--label", std::string(kRequestedImageLabel) + "=" + labelled,
                      image_id, "true"}),
            0);
  const std::vector<std::string> ours_names = {vm, from_id, base};
  // Every whole inspection reads as too large: the fields are read instead.
  const ArgvRunner only_fields = [](const std::vector<std::string>& a) {
    if (a.size() > 2 && a[1] == "inspect" && a[2] == "--") {
      ExecOut r;
      r.too_large = true;
      return r;
    }
    return run_docker_query(a);
  };
  auto items = [&](OstridList& l) {
    std::map<std::string, json> out;
    for (const auto& it : l.conList2())
      if (std::find(ours_names.begin(), ours_names.end(), it.at("Name").get<std::string>().substr(1)) != ours_names.end())
        out[it.at("Name")] = it;
    return out;
  };

  const std::string debian = rig::debian_client(tmp.path);
  ASSERT_FALSE(debian.empty());
  for (const std::string& client : {std::string(), debian}) {
    SCOPED_TRACE(client.empty() ? "the client first on the PATH" : "Debian's client");
    std::optional<rig::PathFront> front;
    if (!client.empty()) front.emplace(client);
    OstridList whole, by_fields(only_fields);
    for (const auto& n : ours_names) {
      SCOPED_TRACE(n);
      const Container* w = find(whole.conts, n);
      const Container* f = find(by_fields.conts, n);
      ASSERT_NE(w, nullptr);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(*f, read_view(*w));
    }
    EXPECT_TRUE(OstridList::is_vm(*find(by_fields.conts, vm)));
    EXPECT_EQ(find(by_fields.conts, vm)->env_.at("NVIDIA_VISIBLE_DEVICES"), "0,1");
    EXPECT_FALSE(find(by_fields.conts, vm)->host_ports_.empty());
    EXPECT_EQ(find(by_fields.conts, vm)->anon_volumes_.size(), 1u);
    EXPECT_FALSE(OstridList::is_vm(*find(by_fields.conts, from_id)));
    EXPECT_EQ(find(by_fields.conts, from_id)->base_image_, labelled);
    EXPECT_EQ(items(by_fields), items(whole));

    // The binds of the instances (a creation's check of its own) read alike.
    bool ok = false;
    auto bound = [&](const ArgvRunner& run) {
      std::set<std::string> out;
      for (const auto& o : docker_inspect_batched_array(ours_names, 10, {}, &ok, run))
        for (const auto& b : bind_sources(o)) out.insert(b);
      return out;
    };
    EXPECT_EQ(bound(only_fields), std::set<std::string>{tmp.path});
    EXPECT_TRUE(ok);

    // An image: its record, names and the labels the daemon reads.
    Inspected iw = inspect_each({image_id, image}, InspectKind::image, 10, {});
    Inspected ifields = inspect_each({image_id, image}, InspectKind::image, 10, {}, only_fields);
    ASSERT_TRUE(iw.failed.empty() && ifields.failed.empty());
    ASSERT_EQ(iw.objects.size(), 2u);
    ASSERT_EQ(ifields.objects.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      std::vector<sptr<Image>> a, b;
      from_json(json::array({iw.objects[i]}), a);
      from_json(json::array({ifields.objects[i]}), b);
      ASSERT_EQ(a.size(), 1u);
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(*a[0].ptr_, *b[0].ptr_);
      for (const char* k : {"Id", "RepoTags", "RepoDigests", "Created", "Size", "Architecture", "Os"})
        EXPECT_EQ(ifields.objects[i].at(k), iw.objects[i].at(k)) << k;
      const json labels = iw.objects[i]["Config"]["Labels"].is_object() ? iw.objects[i]["Config"]["Labels"] : json::object();
      json read = json::object();
      for (const auto& [k, v] : labels.items())
        if (is_daemon_label(k) && v.get<std::string>().size() <= kMaxDaemonLabelValue) read[k] = v;
      EXPECT_EQ(ifields.objects[i]["Config"]["Labels"], read);
    }
    EXPECT_EQ(ifields.objects[0]["Config"]["Labels"], (json{{"tarn.vm.is_vm", "y"}}));
  }
}

}  // namespace
}  // namespace tarn
