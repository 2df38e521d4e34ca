// The diff rules without docker: the state table, the tasks derived from
// target and current lists (kinds, order, reporters), settled states written
// back, migration protection, key installations, the GPU-index files and
// their remap rule, duplicate target names, and the start step's pure
// pieces (key wait, quota gate, start-log id).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sync/diff_pass.h"
#include "sync/diff_rules.h"
#include "sync/start.h"
#include "sync/unfinished.h"
#include "tests/support/creators.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch.h"
#include "tests/support/test_clock.h"

namespace tarn {
namespace {

Container rec(const std::string& name, const std::string& state, const std::string& key = "",
              const std::string& id = "") {
  Container c;
  c.name_ = name;
  c.status_ = state;
  c.SSHpubkey_ = key;
  c.id_ = id;
  c.base_image_ = "ostrid-test/busybox:1";
  return c;
}

std::string hex_id(char ch) { return std::string(64, ch); }

// A directory of the test's own as the working directory and as the
// protection directory, and a creation double that records its calls.
class DiffRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wd_.ok());
    prot_ = wd_.path() + "/protected";
    ::mkdir(prot_.c_str(), 0755);
    saved_prot_ = protection_dir();
    set_protection_dir(prot_);
  }
  void TearDown() override { set_protection_dir(saved_prot_); }

  std::vector<Task> diff(const std::vector<Container>& targets, std::vector<Container>& current) {
    auto create = [this](ContainerResult r, const Container& t) {
      created_.push_back(t.name_);
      return r;
    };
    auto diag = [this](const std::string& f) { return wd_.path() + "/" + f; };
    failure_reporter_f rep = [](const std::string&, const std::string&, ContainerResult r, CFailureType) {
      return r;
    };
    pre_start_hook_f hook = [](ContainerResult r, const Container&, stream_factory_f) { return r; };
    return diff_next_cmd_(targets, current, stream_factory_f(), create, diag, rep, hook);
  }

  static std::vector<std::pair<std::string, Command>> kinds(const std::vector<Task>& tasks) {
    std::vector<std::pair<std::string, Command>> out;
    for (const auto& t : tasks) out.emplace_back(t.name_, t.cmd_);
    return out;
  }

  rig::InTempDir wd_{"diffrules"};
  std::string prot_, saved_prot_;
  std::vector<std::string> created_;
};

TEST(StateTable, EveryRow) {
  struct Row {
    const char* cur;
    const char* targ;
    StateAction want;
  };
  const std::vector<Row> rows = {
      {"running", "paused", StateAction::pause},
      {"running", "exited", StateAction::stop},
      {"running", "stopped", StateAction::stop},
      // A paused instance meant to be down is stopped, not started.
      {"paused", "exited", StateAction::stop_paused},
      {"paused", "stopped", StateAction::stop_paused},
      {"paused", "running", StateAction::start},
      {"exited", "running", StateAction::start},
      {"stopped", "running", StateAction::start},
      {"exited", "paused", StateAction::start},
      {"created", "running", StateAction::start},
      {"created", "paused", StateAction::start},
      {"created", "stopped", StateAction::settle},
      {"created", "exited", StateAction::settle},
      {"exited", "stopped", StateAction::settle},
      {"stopped", "exited", StateAction::settle},
      {"running", "created", StateAction::error},
      {"paused", "created", StateAction::error},
      {"restarting", "running", StateAction::error},
      {"dead", "running", StateAction::error},
      {"exited", "stopped\n", StateAction::error},
      {"running", "bogus", StateAction::error},
  };
  for (const auto& r : rows) EXPECT_EQ(state_action(r.cur, r.targ), r.want) << r.cur << " -> " << r.targ;
}

TEST_F(DiffRules, TasksPerStatePairWithReporters) {
  std::vector<Container> targets = {rec("C.1", "paused"),  rec("C.2", "stopped"), rec("C.3", "exited"),
                                    rec("C.4", "running"), rec("C.5", "running"), rec("C.6", "running")};
  std::vector<Container> current = {rec("C.1", "running"), rec("C.2", "running"), rec("C.3", "paused"),
                                    rec("C.4", "paused"),  rec("C.5", "exited"),  rec("C.6", "running")};
  auto tasks = diff(targets, current);
  using P = std::pair<std::string, Command>;
  EXPECT_EQ(kinds(tasks), (std::vector<P>{{"C.1", Command::Stop},
                                          {"C.2", Command::Stop},
                                          {"C.3", Command::Stop},
                                          {"C.4", Command::Start},
                                          {"C.5", Command::Start}}));
  for (const auto& t : tasks) EXPECT_TRUE(t.reporter_.has_value()) << t.name_;
  EXPECT_TRUE(created_.empty());
}

TEST_F(DiffRules, SettledRowsAreWrittenBackAndErrorRowsLogged) {
  std::vector<Container> targets = {rec("C.1", "stopped"), rec("C.2", "exited"), rec("C.3", "created"),
                                    rec("C.4", "running")};
  std::vector<Container> current = {rec("C.1", "created"), rec("C.2", "stopped"), rec("C.3", "running"),
                                    rec("C.4", "restarting")};
  rig::LogCapture logs;
  auto tasks = diff(targets, current);
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(current[0].status_, "stopped");
  EXPECT_EQ(current[1].status_, "exited");
  EXPECT_EQ(current[2].status_, "running");
  EXPECT_EQ(current[3].status_, "restarting");
  EXPECT_NE(logs.text().find("error in diff_next_cmd! : running created"), std::string::npos);
  EXPECT_NE(logs.text().find("error in diff_next_cmd! : restarting running"), std::string::npos);
}

// A setup-layer container that never started and has no /.launch waits for
// its creation: it is neither started nor given a key (whatever its target's
// state), and one whose creation has gone is created again (the creation
// removes it first) when its target is one the rules create; with a paused
// target it is left, unstarted; with a stopped one it is not looked at. A
// finished one gets both.
TEST_F(DiffRules, UnfinishedInstancesAreNotStartedAndHalfMadeOnesCreatedAgain) {
  const std::string bare = wd_.path() + "/bare", launched = wd_.path() + "/launched";
  ASSERT_EQ(::mkdir(bare.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(launched.c_str(), 0755), 0);
  rig::write_file(launched + "/.launch", "echo launched\n");
  const std::string runs = rig::creator_value(::getpid()), gone = rig::ended_creator_value();
  auto made = [&](const std::string& name, const std::string& label, const std::string& layer) {
    Container c = rec(name, "created", "", name + "-id");
    if (!label.empty()) c.labels_[kCreationLabel] = label;
    c.writeable_path_ = layer;
    return c;
  };
  const std::string key = "ssh-ed25519 AAAAkey";
  std::vector<Container> current = {made("C.1", gone, bare),     made("C.2", gone, bare), made("C.3", gone, bare),
                                    made("C.4", runs, bare),     made("C.5", gone, launched),
                                    made("C.6", "", bare),       made("C.7", runs, bare)};
  std::vector<Container> targets = {rec("C.1", "running", key), rec("C.2", "paused", key),  rec("C.3", "stopped", key),
                                    rec("C.4", "running", key), rec("C.5", "running", key), rec("C.6", "running"),
                                    rec("C.7", "created", key)};
  UnfinishedContainers judge;
  auto unfinished = judge.judge(current, targets);
  EXPECT_EQ(unfinished, (std::map<std::string, Making>{{"C.1", Making::left}, {"C.2", Making::left},
                                                        {"C.4", Making::runs}, {"C.7", Making::runs}}));
  EXPECT_EQ(judge.drop_half_made(current, targets, unfinished), std::vector<std::string>{"C.1"});
  auto tasks = diff(targets, current);
  rig::LogCapture logs;
  drop_unfinished_tasks(tasks, unfinished);
  using P = std::pair<std::string, Command>;
  EXPECT_EQ(kinds(tasks), (std::vector<P>{{"C.5", Command::Start},
                                          {"C.6", Command::Start},
                                          {"C.1", Command::Create},
                                          {"C.5", Command::SSHPubkey}}));
  EXPECT_NE(logs.text().find("C.4 no key installed: its creation has not finished"), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("C.7 no key installed: its creation has not finished"), std::string::npos) << logs.text();
}

// The rules may see the daemon's listing less its half-made containers (a
// copy): what they write there (a settled state, the key "unknown" that makes
// the next listing read the installed key back) reaches the listing itself,
// record by record, and nothing else changes.
TEST(KeepRulesWrites, StateAndKeyReachTheListingByName) {
  std::vector<Container> listing = {rec("C.1", "created", "k1", "a1"), rec("C.2", "created", "k2", "a2"),
                                    rec("C.3", "running", "k3", "a3"), rec("C.4", "exited", "k4", "a4")};
  std::vector<Container> seen = {listing[0], listing[2], listing[3]};
  seen[0].status_ = "stopped";
  seen[1].SSHpubkey_ = "unknown";
  seen[1].id_ = "changed";
  keep_rules_writes(seen, listing);
  EXPECT_EQ(listing[0].status_, "stopped");
  EXPECT_EQ(listing[0].SSHpubkey_, "k1");
  EXPECT_EQ(listing[1].status_, "created") << "a record the rules did not see changed";
  EXPECT_EQ(listing[1].SSHpubkey_, "k2");
  EXPECT_EQ(listing[2].SSHpubkey_, "unknown");
  EXPECT_EQ(listing[2].id_, "a3") << "more than the rules' writes was copied";
  EXPECT_EQ(listing[3].status_, "exited");
  EXPECT_EQ(listing[3].SSHpubkey_, "k4");
}

// Where no layer is found every look is a docker command, so the pass looks
// only at containers the rules would start or create, at a finished one once
// while it is listed, and asks to make the same half-made container again
// only once in a while: a creation that did not remove it answers at once.
TEST_F(DiffRules, ThePassLooksOnceAtAFinishedContainerAndAsksAgainOnlyAfterAWhile) {
  rig::TestClock clock(1'800'000'000.0);
  const std::string gone = rig::ended_creator_value();
  std::map<std::string, std::string> changes = {{"C.11", "A /.launch\n"}, {"C.12", ""}, {"C.13", ""}};
  std::vector<std::string> asked;
  const ArgvRunner docker = [&](const std::vector<std::string>& argv) {
    asked.push_back(argv.back());
    return ExecOut{0, changes.at(argv.back()), ""};
  };
  auto listed = [&](const std::string& name, const std::string& id) {
    Container c = rec(name, "created", "", id);
    c.labels_[kCreationLabel] = gone;
    c.writeable_path_ = wd_.path() + "/no-such-layer";
    return c;
  };
  const std::vector<Container> targets = {rec("C.11", "running"), rec("C.12", "running"), rec("C.13", "stopped")};
  UnfinishedContainers judge;
  auto pass = [&](const std::vector<Container>& listing) {
    asked.clear();
    auto current = listing;
    auto unfinished = judge.judge(current, targets, docker);
    auto made_again = judge.drop_half_made(current, targets, unfinished);
    return std::make_pair(unfinished, made_again);
  };
  const std::vector<Container> listing = {listed("C.11", "a1"), listed("C.12", "a2"), listed("C.13", "a3")};
  auto [unfinished, made_again] = pass(listing);
  EXPECT_EQ(asked, (std::vector<std::string>{"C.11", "C.12"}));
  EXPECT_EQ(made_again, std::vector<std::string>{"C.12"});
  // When the scripts are pushed every one that may be unfinished is looked
  // at, whatever its target; still not the finished one.
  asked.clear();
  EXPECT_EQ(judge.judge(listing, targets, docker, true),
            (std::map<std::string, Making>{{"C.12", Making::left}, {"C.13", Making::left}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"C.12", "C.13"}));

  // Its creation answered without removing it.
  clock.advance(UnfinishedContainers::kAskAgainAfter - 1);
  std::tie(unfinished, made_again) = pass(listing);
  EXPECT_EQ(asked, std::vector<std::string>{"C.12"});
  EXPECT_TRUE(made_again.empty());
  EXPECT_EQ(unfinished, (std::map<std::string, Making>{{"C.12", Making::untold}}));
  clock.advance(2);
  std::tie(unfinished, made_again) = pass(listing);
  EXPECT_EQ(made_again, std::vector<std::string>{"C.12"});

  // Made again (another id), and a container no longer listed is forgotten.
  std::tie(unfinished, made_again) = pass({listed("C.12", "b2")});
  EXPECT_EQ(made_again, std::vector<std::string>{"C.12"});
  std::tie(unfinished, made_again) = pass(listing);
  EXPECT_EQ(asked, (std::vector<std::string>{"C.11", "C.12"}));
  EXPECT_EQ(made_again, std::vector<std::string>{"C.12"});
}

// An instance docker listed but could not inspect gets nothing that depends
// on its record (a state change, a GPU remap, a key, a judgment of its
// creation), nor a creation (it is listed); with no target of its name it is
// destroyed, which needs its name alone. Read again, the same records derive
// their commands.
TEST_F(DiffRules, AnInstanceNotInspectedGetsNoCommandButItsDestruction) {
  const std::string bare = wd_.path() + "/bare";
  ASSERT_EQ(::mkdir(bare.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir("container_gpu_idxs", 0755), 0);
  rig::write_file("container_gpu_idxs/" + hex_id('2'), "0\n");
  std::vector<Container> listed = {rec("C.1", "exited", "ssh-ed25519 AAAAold", hex_id('1')),
                                   rec("C.2", "running", "", hex_id('2')), rec("C.3", "running", "", hex_id('3')),
                                   rec("C.4", "created", "", hex_id('4'))};
  listed[3].labels_[kCreationLabel] = rig::ended_creator_value();
  listed[3].writeable_path_ = bare;
  std::vector<Container> targets = {rec("C.1", "running", "ssh-ed25519 AAAAnew"), rec("C.2", "running"),
                                    rec("C.4", "running")};
  targets[1].env_["NVIDIA_VISIBLE_DEVICES"] = "1";
  using P = std::pair<std::string, Command>;
  struct Case {
    bool unread;
    std::vector<P> want;
  } cases[] = {
      {true, {{"C.3", Command::Destroy}}},
      {false,
       {{"C.1", Command::Start}, {"C.2", Command::Stop}, {"C.3", Command::Destroy}, {"C.4", Command::Create}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.unread ? "not inspected" : "inspected");
    std::vector<Container> current = listed;
    for (auto& c : current) c.inspection_failed_ = k.unread;
    UnfinishedContainers judge;
    auto unfinished = judge.judge(current, targets);
    judge.drop_half_made(current, targets, unfinished);
    auto tasks = diff(targets, current);
    drop_unfinished_tasks(tasks, unfinished);
    EXPECT_EQ(kinds(tasks), k.want);
    if (k.unread) {
      EXPECT_EQ(current[0].SSHpubkey_, "ssh-ed25519 AAAAold");
      EXPECT_EQ(rig::read_file("container_gpu_idxs/" + hex_id('2')), "0\n");
    }
    // Copy access serves it only where its record tells that its creation
    // finished: C.4's last record is a creation not known to have finished.
    Container running = listed[1], creating = listed[3];
    running.inspection_failed_ = creating.inspection_failed_ = k.unread;
    EXPECT_TRUE(judge.finished(running));
    EXPECT_FALSE(judge.finished(creating));
  }
}

TEST_F(DiffRules, OrderIsPassOneThenDestroysThenCreatesThenKeys) {
  const std::string key = "ssh-ed25519 AAAAnewkey";
  std::vector<Container> targets = {rec("C.20", "running"), rec("C.11", "running", key),
                                    rec("C.21", "created"), rec("C.10", "stopped"),
                                    rec("C.22", "paused"),  rec("C.23", "exited")};
  std::vector<Container> current = {rec("C.30", "running"), rec("C.10", "running"),
                                    rec("C.11", "running", "ssh-ed25519 AAAAold"), rec("C.31", "exited")};
  auto tasks = diff(targets, current);
  using P = std::pair<std::string, Command>;
  EXPECT_EQ(kinds(tasks), (std::vector<P>{{"C.10", Command::Stop},
                                          {"C.30", Command::Destroy},
                                          {"C.31", Command::Destroy},
                                          {"C.20", Command::Create},
                                          {"C.21", Command::Create},
                                          {"C.11", Command::SSHPubkey}}));
  // Targets not meant to run are not created; the creation gets the target.
  EXPECT_FALSE(tasks[1].reporter_.has_value());
  EXPECT_TRUE(tasks[3].reporter_.has_value());
  EXPECT_FALSE(tasks[5].reporter_.has_value());
  tasks[3].step_(ContainerResult::done());
  EXPECT_EQ(created_, std::vector<std::string>{"C.20"});
  // The key installation marks the current key unknown.
  EXPECT_EQ(current[2].SSHpubkey_, "unknown");
}

// A start step reads its record when it runs (in the manager's child),
// not when it is derived; it must still see the record as derived: the
// environment whole, and the key before the key pass marked it "unknown".
TEST_F(DiffRules, AStartStepSeesItsRecordAsDerived) {
  std::vector<Container> targets = {rec("C.40", "running", "ssh-ed25519 AAAAnew")};
  std::vector<Container> current = {rec("C.40", "created", "ssh-ed25519 AAAAold")};
  current[0].env_ = {{"NVIDIA_VISIBLE_DEVICES", "1,3"}, {"A", std::string(300, 'x')}};
  std::vector<Container> seen;
  pre_start_hook_f hook = [&seen](ContainerResult, const Container& c, stream_factory_f) {
    seen.push_back(c);
    return ContainerResult::pending(1.0);  // the step ends here, before docker
  };
  auto diag = [this](const std::string& f) { return wd_.path() + "/" + f; };
  auto create = [](ContainerResult r, const Container&) { return r; };
  failure_reporter_f rep = [](const std::string&, const std::string&, ContainerResult r, CFailureType) { return r; };
  auto tasks = diff_next_cmd_(targets, current, stream_factory_f(), create, diag, rep, hook);
  ASSERT_EQ(kinds(tasks), (std::vector<std::pair<std::string, Command>>{{"C.40", Command::Start},
                                                                         {"C.40", Command::SSHPubkey}}));
  EXPECT_EQ(current[0].SSHpubkey_, "unknown") << "the key pass writes back";
  EXPECT_EQ(tasks[0].step_(ContainerResult{}).state, ContainerResult::PENDING);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].SSHpubkey_, "ssh-ed25519 AAAAold");
  EXPECT_EQ(seen[0].status_, "created");
  EXPECT_EQ(seen[0].env_, current[0].env_);
}

TEST_F(DiffRules, KeyRows) {
  struct Row {
    const char* cur_state;
    const char* cur_key;
    const char* targ_key;
    bool task;
  };
  const std::vector<Row> rows = {
      {"running", "old", "new-key", true},  {"created", "old", "new-key", true},
      {"running", "same", "same", false},   {"running", "old", "", false},
      {"running", "old", "unknown", false}, {"exited", "old", "new-key", false},
      {"paused", "old", "new-key", false},
  };
  for (const auto& r : rows) {
    std::vector<Container> targets = {rec("C.7", r.cur_state, r.targ_key)};
    std::vector<Container> current = {rec("C.7", r.cur_state, r.cur_key)};
    auto tasks = diff(targets, current);
    ASSERT_EQ(tasks.size(), r.task ? 1u : 0u) << r.cur_state << " " << r.targ_key;
    if (r.task) {
      EXPECT_EQ(tasks[0].cmd_, Command::SSHPubkey);
      EXPECT_EQ(current[0].SSHpubkey_, "unknown");
    } else {
      EXPECT_EQ(current[0].SSHpubkey_, r.cur_key);
    }
  }
}

TEST_F(DiffRules, ProtectionFileSparesDestroyAndEndsOnceListed) {
  rig::write_file(prot_ + "/C.40", "moving\n");
  rig::write_file(prot_ + "/C.41", "");
  std::vector<Container> targets;
  std::vector<Container> current = {rec("C.40", "running"), rec("C.41", "running")};
  auto tasks = diff(targets, current);
  using P = std::pair<std::string, Command>;
  EXPECT_EQ(kinds(tasks), (std::vector<P>{{"C.41", Command::Destroy}})) << "an empty file protects nothing";
  EXPECT_EQ(rig::read_file(prot_ + "/C.40"), "moving\n");

  targets = {rec("C.40", "running")};
  current = {rec("C.40", "running")};
  EXPECT_TRUE(diff(targets, current).empty());
  EXPECT_EQ(::access((prot_ + "/C.40").c_str(), F_OK), -1) << "removed once the controller lists it";
}

TEST_F(DiffRules, DuplicateTargetNamesTheLaterWins) {
  std::vector<Container> targets = {rec("C.50", "running"), rec("C.50", "stopped"), rec("C.51", "stopped"),
                                    rec("C.51", "running")};
  std::vector<Container> current = {rec("C.50", "running")};
  auto tasks = diff(targets, current);
  using P = std::pair<std::string, Command>;
  EXPECT_EQ(kinds(tasks), (std::vector<P>{{"C.50", Command::Stop}, {"C.51", Command::Create}}));
}

// ---- GPU-index files -----------------------------------------------------------

Container with_gpus(Container c, const std::string& devices) {
  c.env_["NVIDIA_VISIBLE_DEVICES"] = devices;
  return c;
}

TEST(GpuIdxText, Pieces) {
  EXPECT_EQ(gpu_idx_text("0,1"), "0\n1\n");
  EXPECT_EQ(gpu_idx_text(""), "0\n");
  EXPECT_EQ(gpu_idx_text("3"), "3\n");
  EXPECT_EQ(gpu_idx_text("2x,y"), "2\n0\n");
}

TEST_F(DiffRules, FirstWriteInAnyStateDerivesNothing) {
  for (const char* state : {"running", "exited", "paused"}) {
    const std::string id = hex_id(state[0] == 'r' ? 'a' : state[0] == 'e' ? 'b' : 'c');
    std::vector<Container> targets = {with_gpus(rec("C.60", state), "0,1")};
    std::vector<Container> current = {rec("C.60", state, "", id)};
    EXPECT_TRUE(diff(targets, current).empty()) << state;
    EXPECT_EQ(rig::read_file("container_gpu_idxs/" + id), "0\n1\n") << state;
  }
}

TEST_F(DiffRules, RemapOfARunningInstanceStopsUntilStoppedThenStarts) {
  const std::string id = hex_id('d');
  ::mkdir("container_gpu_idxs", 0755);
  rig::write_file("container_gpu_idxs/" + id, "0\n1\n");
  std::vector<Container> targets = {with_gpus(rec("C.61", "running"), "2,3")};
  std::vector<Container> current = {rec("C.61", "running", "", id)};
  rig::LogCapture logs;
  for (int pass = 0; pass < 3; ++pass) {
    // Every pass derives the stop again while docker reports it running.
    auto tasks = diff(targets, current);
    ASSERT_EQ(tasks.size(), 1u) << pass;
    EXPECT_EQ(tasks[0].cmd_, Command::Stop);
    EXPECT_EQ(rig::read_file("container_gpu_idxs/" + id), "0\n1\n") << "kept until it has stopped";
  }
  EXPECT_NE(logs.text().find("GPU remap for C.61, forcing restart"), std::string::npos);
  current = {rec("C.61", "exited", "", id)};
  auto tasks = diff(targets, current);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].cmd_, Command::Start);
  EXPECT_EQ(rig::read_file("container_gpu_idxs/" + id), "2\n3\n");
  current = {rec("C.61", "running", "", id)};
  EXPECT_TRUE(diff(targets, current).empty());
}

TEST_F(DiffRules, GpuFileNeedsAnIdAndDevices) {
  EXPECT_FALSE(refresh_container_gpu_idxs(rec("C.62", "running"), with_gpus(rec("C.62", "running"), "1")));
  EXPECT_FALSE(refresh_container_gpu_idxs(rec("C.62", "running", "", hex_id('e')), rec("C.62", "running")));
  EXPECT_FALSE(refresh_container_gpu_idxs(rec("C.62", "running", "", "../x"), with_gpus(rec("C.62", "running"), "1")));
  EXPECT_EQ(::access("container_gpu_idxs", F_OK), -1) << "nothing written";
}

// ---- start step pieces ---------------------------------------------------------

TEST(SshKeyWait, Table) {
  const double t0 = 1'800'000'000.0;
  Container vm = rec("C.70", "exited");
  vm.labels_["tarn.vm.wait_ssh"] = "y";
  std::vector<std::string> said;
  stream_f stream = [&said](const std::string& s, double) {
    said.push_back(s);
    return true;
  };
  // First run: pending with now.
  auto r = ssh_key_wait(ContainerResult::done(), vm, stream, t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, ContainerResult::PENDING);
  EXPECT_EQ(r->time, t0);
  EXPECT_EQ(said.back(), kKeyWaitText);
  // Under 15 s: the same pending result.
  r = ssh_key_wait(ContainerResult::pending(t0), vm, stream, t0 + 14.9);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->time, t0);
  // 15 s on: the warning and the start.
  said.clear();
  EXPECT_FALSE(ssh_key_wait(ContainerResult::pending(t0), vm, stream, t0 + 15));
  EXPECT_EQ(said, (std::vector<std::string>{kKeyWaitText, kKeyWaitGiveUpText}));
  // A failed start goes on with its schedule, no new wait.
  EXPECT_FALSE(ssh_key_wait(ContainerResult::failed({CStartFailure, 2, t0 + 50, 50}), vm, stream, t0 + 60));
  // Keys of one or two characters count as missing; three start at once.
  vm.SSHpubkey_ = "ab";
  EXPECT_TRUE(ssh_key_wait(ContainerResult::done(), vm, stream, t0));
  vm.SSHpubkey_ = "abc";
  EXPECT_FALSE(ssh_key_wait(ContainerResult::done(), vm, stream, t0));
  // Without the label, or another value: never waits.
  Container plain = rec("C.71", "exited");
  EXPECT_FALSE(ssh_key_wait(ContainerResult::done(), plain, stream, t0));
  plain.labels_["tarn.vm.wait_ssh"] = "yes";
  EXPECT_FALSE(ssh_key_wait(ContainerResult::done(), plain, stream, t0));
}

TEST(QuotaGate, Table) {
  EXPECT_TRUE(quota_applies("/var/lib/docker/x/diff", "50G"));
  EXPECT_FALSE(quota_applies("/var/lib/docker/x/diff", "0"));
  EXPECT_FALSE(quota_applies("/var/lib/docker/x/diff", ""));
  EXPECT_FALSE(quota_applies("", "50G"));
  EXPECT_FALSE(quota_applies("/var/lib/docker/overlay2/x/diff", "50G"));
}

TEST(StartLogId, OnlySixtyFourHex) {
  const std::string id = std::string(63, 'a') + "F";
  EXPECT_EQ(start_log_id("'" + id + "'\n"), id);
  EXPECT_EQ(start_log_id(" \"" + id + "\" "), id);
  EXPECT_FALSE(start_log_id("'../../etc/passwd'"));
  EXPECT_FALSE(start_log_id("'" + id.substr(1) + "'"));
  EXPECT_FALSE(start_log_id("'" + std::string(63, 'a') + "/'"));
  EXPECT_FALSE(start_log_id(""));
}

}  // namespace
}  // namespace tarn
