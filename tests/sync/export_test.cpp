// The instance export never renames an image the host uses: the names the
// instances use, the refusals decided without docker, docker's answer about
// the image holding a name, and on the rig's engine a table of names (a
// pulled base, a setup layer's, the runner's, a target's, a listed
// instance's, an image whose message only looks like an export's, a fresh
// name and an earlier export) sent to the daemon as "ExportContainer".
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "create/Create_plan.h"
#include "daemon/Ostrid.h"
#include "instances/host_images.h"
#include "sync/export.h"
#include "sync/images.h"
#include "tests/create/create_support.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using ::testing::HasSubstr;
using nlohmann::json;

tarn::Container record(const std::string& image, const std::string& runtype = "args") {
  tarn::Container c;
  c.name_ = "C.9";
  c.base_image_ = image;
  c.image_runtype_ = runtype;
  return c;
}

TEST(Export, NamesTheInstancesUseInDockersFullForm) {
  const auto names = tarn::names_in_use({record("busybox"), record("r:5000/team/listed:2")},
                                        {record("Team/bad name"), record("r:5000/team/app:1", "ssh_direc"),
                                         record("ubuntu@sha256:" + std::string(64, 'a'), "jupyter")});
  EXPECT_EQ(names, (std::set<std::string>{"docker.io/library/busybox:latest", "r:5000/team/listed:2",
                                          "r:5000/team/app:1",
                                          // no "." or ":" before its first "/": a docker.io path
                                          "docker.io/r_5000/team/app_1/ssh:latest",
                                          "docker.io/library/ubuntu@sha256:" + std::string(64, 'a'),
                                          "docker.io/ubuntu_sha256_" + std::string(64, 'a') +
                                              "/jupyter:latest"}));
}

// What the name alone decides: no docker command runs for these.
TEST(Export, RefusedByTheNameAlone) {
  const std::set<std::string> in_use = tarn::names_in_use(
      {record("r:5000/team/listed:2")}, {record("team/app"), record("index.docker.io/team/pending:1")});
  struct Case {
    std::string ref, why;
  } cases[] = {
      {"r:5000/team/app_1/ssh", "setup layer"},
      {"r:5000/team/app_1/jupyter:latest", "setup layer"},
      {"r:5000/x/args:2", "setup layer"},
      {"r:5000/tarnix/kvm:latest", "VM runner"},
      {"tarnix/kvm:7", "VM runner"},
      {"docker.io/tarnix/kvm:7", "VM runner"},
      {"r:5000/team/listed:2", "an instance uses"},
      {"team/app:latest", "an instance uses"},
      {"docker.io/team/app", "an instance uses"},
      // docker's legacy spelling of its own registry names the same images
      {"index.docker.io/team/app", "an instance uses"},
      {"team/pending:1", "an instance uses"},
      {"docker.io/team/pending:1", "an instance uses"},
      {"index.docker.io/tarnix/kvm:7", "VM runner"},
      {"tarnix/test:bandwidth-test-nvidia", "bandwidth tests"},
      {"docker.io/tarnix/test:bandwidth-test-amd", "bandwidth tests"},
      {"index.docker.io/tarnix/test:bandwidth-test-nvidia", "bandwidth tests"},
      {"tarnix/test", "bandwidth tests"},
      {"r:5000/team/snap@sha256:" + std::string(64, 'b'), "digest"},
      {"Bad Name", "not an image reference"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ref);
    bool ran = false;
    auto why = tarn::export_refusal(k.ref, in_use, [&](const std::vector<std::string>&) {
      ran = true;
      return tarn::ExecOut{1, "", "No such image"};
    });
    ASSERT_TRUE(why);
    EXPECT_THAT(*why, HasSubstr(k.why));
    EXPECT_FALSE(ran);
  }
}

// Every repository of the host's own list is refused at every spelling of
// its registry, and so is every image the host runs by name.
TEST(Export, TheHostsOwnRepositoriesAreRefused) {
  auto refusal = [](const std::string& ref) {
    return tarn::export_refusal(ref, {}, [](const std::vector<std::string>&) {
      return tarn::ExecOut{1, "", "No such image"};
    });
  };
  for (const auto& r : tarn::kHostRepositories) {
    const std::string path(r.path);
    std::vector<std::string> spellings;
    if (r.registry == "docker.io")
      spellings = {path, "docker.io/" + path, "index.docker.io/" + path};
    else
      spellings = {std::string(r.registry.empty() ? "r:5000" : r.registry) + "/" + path};
    for (const auto& s : spellings)
      for (const std::string& ref : {s, s + ":any-tag"}) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(refusal(ref), std::string(r.what));
      }
  }
  const std::map<std::string, std::string> conf{{"vm_runner_registry", "runners.example"}};
  for (const std::string& ref : {tarn::kBandwidthTestImageNvidia, tarn::kBandwidthTestImageAmd,
                                 tarn::vm_runner_registry(conf) + "/tarnix/kvm:1",
                                 tarn::vm_runner_registry({}) + "/tarnix/kvm:1"}) {
    SCOPED_TRACE(ref);
    EXPECT_TRUE(refusal(ref));
  }
  // Names the host runs nothing by are left to docker's answer.
  for (const char* ref : {"tarnix/testing:1", "tarnix/test/x:1", "team/tarnix/test:1", "tarnix/kvm2:1"}) {
    SCOPED_TRACE(ref);
    EXPECT_FALSE(refusal(ref));
  }
}

// Docker's answer about the image that holds a name: only one an export
// committed here (its message, and a parent, which only a local commit
// gives) may be replaced.
TEST(Export, TheImageHoldingTheNameDecides) {
  const std::string id = "sha256:" + std::string(64, 'e');
  auto held = [&](const std::string& parent, const std::string& comment) {
    return tarn::ExecOut{0, json{{"id", id}, {"parent", parent}, {"comment", comment}}.dump(), ""};
  };
  struct Case {
    const char* what;
    tarn::ExecOut answer;
    bool refused;
    std::string why;
  } cases[] = {
      {"no image", {1, "", "Error response from daemon: No such image: r/team/snap:1"}, false, ""},
      {"an export's", held(id, "ostrid export of C.4"), false, ""},
      {"pulled", held("", ""), true, "no export made it"},
      {"pulled, message like an export's", held("", "ostrid export of C.4"), true, "no export made it"},
      {"built here", held(id, ""), true, "no export made it"},
      {"a setup layer", held(id, "ostrid setup layer 12ab"), true, "no export made it"},
      {"docker down", {1, "", "Cannot connect to the Docker daemon"}, true, "did not tell"},
      {"no answer in time", {124, "", "No such image"}, true, "did not tell"},
      {"not json", {0, "x", ""}, true, "does not read"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> seen;
    auto why = tarn::export_refusal("r/team/snap:1", {}, [&](const std::vector<std::string>& argv) {
      seen = argv;
      return k.answer;
    });
    EXPECT_EQ(why.has_value(), k.refused) << why.value_or("");
    if (k.refused && why) {
      EXPECT_THAT(*why, HasSubstr(k.why));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "r/team/snap:1");
  }
}

// A refusal is logged with its reason and runs no commit; an allowed name
// is committed with the export's message.
TEST(Export, RefusalIsLoggedAndCommitsNothing) {
  std::vector<std::vector<std::string>> calls;
  auto docker = [&](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    if (argv[1] == "container") return tarn::ExecOut{0, "", ""};  // no instance listed
    if (argv[1] == "image") return tarn::ExecOut{1, "", "No such image"};
    return tarn::ExecOut{0, "sha256:" + std::string(64, 'f') + "\n", ""};
  };
  const std::vector<tarn::Container> targets{record("r/team/app:1")};
  {
    rig::LogCapture log;
    auto argv = tarn::export_container_argv(json{{"container", "C.3"}, {"image_name", "app:1"}, {"push_to", "r/team"}});
    ASSERT_TRUE(argv);
    auto out = tarn::run_export(*argv, {}, targets, docker);
    EXPECT_FALSE(out.committed);
    EXPECT_EQ(out.refusal, "an instance uses this image name");
    EXPECT_THAT(log.text(), HasSubstr("ExportContainer: refused to commit C.3 to r/team/app:1: an instance uses"));
  }
  for (const auto& c : calls) EXPECT_NE(c[1], "commit");
  calls.clear();
  auto argv = tarn::export_container_argv(json{{"container", "C.3"}, {"image_name", "snap:1"}, {"push_to", "r/team"}});
  ASSERT_TRUE(argv);
  auto out = tarn::run_export(*argv, {}, targets, docker);
  EXPECT_TRUE(out.committed) << out.refusal;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"docker", "commit", "-m", "ostrid export of C.3", "C.3",
                                                    "r/team/snap:1"}));
}

// ------------------------------------------------------------ the real engine

std::string first_line(std::string s) { return s.substr(0, s.find('\n')); }

// Id, parent and message of the image a name holds ("" when none).
struct Held {
  std::string id, parent, comment;
};
Held held(const std::string& ref) {
  std::string out;
  if (rig::sh("docker image inspect --format '{{.Id}}|{{.Parent}}|{{.Comment}}' " + tarn::shell_quote(ref) +
                  " 2>/dev/null",
              &out) != 0)
    return {};
  out = first_line(out);
  const size_t a = out.find('|'), b = out.find('|', a + 1);
  return {out.substr(0, a), out.substr(a + 1, b - a - 1), out.substr(b + 1)};
}

class ExportRig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    dirs_ = std::make_unique<tarn::testing::DaemonDirs>("export-rig");
    n_ = std::to_string(rig::unique_instance_number());
    source_ = guard_.instance_name();
    ASSERT_EQ(rig::run({"docker", "create", "--name", source_, rig::get("OSTRID_TEST_IMAGE"), "true"}), 0);
  }

  // Sends "ExportContainer" of the source instance to `ref` and waits for
  // the export's child.
  void send_export(tarn::Ostrid& o, const std::string& ref) {
    const size_t slash = ref.rfind('/');
    const auto before = rig::my_children();
    o.handle_message(json{{"type", "ExportContainer"},
                          {"msg", {{"container", source_}, {"push_to", ref.substr(0, slash)},
                                   {"image_name", ref.substr(slash + 1)}}}}
                         .dump());
    for (const auto& p : rig::my_children())
      if (!before.count(p)) ::waitpid(std::stoi(p), nullptr, 0);
  }

  rig::DockerGuard guard_;
  std::unique_ptr<tarn::testing::DaemonDirs> dirs_;
  std::string n_, source_;
};

TEST_F(ExportRig, NamesTheHostUsesAreNeverTaken) {
  const std::string reg = rig::get("OSTRID_REGISTRY");
  const std::string from = "FROM " + rig::get("OSTRID_TEST_IMAGE") + "\nCMD [\"sleep\", \"1000\"]\n";
  std::string why;
  // A base pulled from the registry, as a creation pulls it.
  const std::string pulled = reg + "/ostrid-test/export-base-" + n_ + ":1";
  ASSERT_TRUE(creat_test::push_image(guard_, pulled, from, {}, &why)) << why;
  {
    tarn::Container who;
    who.name_ = source_;
    who.image_login_ = creat_test::rig_login();
    tarn::DockerContext ctx(who, {});
    std::vector<std::string> argv = ctx.docker_args({"pull", pulled});
    ASSERT_EQ(rig::run(argv), 0);
  }
  // Its setup layer's name, on the host too.
  const std::string derived = tarn::derived_image_name(pulled, "ssh");
  guard_.image(derived);
  ASSERT_EQ(rig::run({"docker", "tag", pulled, derived}), 0);
  // An image whose message reads like an export's but that no commit here
  // made (imported: no parent).
  const std::string mimic = "ostrid-test-export/mimic-" + n_ + ":1";
  guard_.image(mimic);
  ASSERT_EQ(rig::sh("docker export " + source_ + " | docker import --message 'ostrid export of " + source_ + "' - " +
                    mimic + " >/dev/null"),
            0);
  const std::string target = reg + "/ostrid-test/export-target-" + n_ + ":1";
  const std::string runner = reg + "/tarnix/kvm:export-" + n_;
  const std::string fresh = "ostrid-test-export/fresh-" + n_ + ":1";
  const std::string listed = "ostrid-test-export/listed-" + n_ + ":1";
  for (const auto& r : {target, runner, fresh, listed}) guard_.image(r);

  auto conf = dirs_->conf();
  conf["try_tls_first"] = "0";
  tarn::Ostrid o(conf, false, dirs_->seams());
  tarn::Container t;
  t.name_ = "C." + n_;
  t.base_image_ = target;
  t.image_runtype_ = "args";
  o.targ_conts_ = {t};

  std::string source_image;
  rig::run({"docker", "inspect", "--type", "container", "--format", "{{.Image}}", source_}, &source_image);
  source_image = first_line(source_image);
  std::set<std::string> made;  // images exports committed, removed at the end
  auto export_to = [&](const std::string& ref, bool taken) {
    SCOPED_TRACE(ref);
    const Held before = held(ref);
    send_export(o, ref);
    const Held after = held(ref);
    if (!after.id.empty() && after.id != before.id) {
      made.insert(after.id);
      guard_.image(after.id);
    }
    if (!taken) {
      EXPECT_EQ(after.id, before.id) << "the name went to a new image";
      return;
    }
    EXPECT_NE(after.id, before.id) << "nothing committed";
    EXPECT_EQ(after.parent, source_image);
    EXPECT_EQ(after.comment, "ostrid export of " + source_);
  };
  export_to(pulled, false);
  export_to(derived, false);
  export_to(runner, false);
  export_to(target, false);
  export_to(mimic, false);
  // The images the host runs by name, at each spelling docker reads as the
  // same name (no such image on this host: only the name decides).
  for (const std::string host : {"tarnix/test:bandwidth-test-nvidia", "docker.io/tarnix/test:bandwidth-test-amd",
                                 "index.docker.io/tarnix/test:bandwidth-test-nvidia", "tarnix/test",
                                 "tarnix/kvm:latest", "index.docker.io/tarnix/kvm:7"}) {
    guard_.image(host);
    export_to(host, false);
  }
  export_to(fresh, true);
  // An earlier export's name is the exports' own to replace.
  export_to(fresh, true);

  // Once an instance uses an exported image (created from it by id, as
  // creations are), its name is no export's any more.
  export_to(listed, true);
  const std::string user = guard_.instance_name();
  ASSERT_EQ(rig::run({"docker", "create", "--name", user, "--label", "ostrid.image=" + listed, held(listed).id,
                      "true"}),
            0);
  export_to(listed, false);
}

}  // namespace
