// The instance pass and copy access on the real engine, with the docker
// client first on the PATH and with Debian's 20.10 client: a container a
// creation made is served only once its creation has finished (/.launch in
// it, or it was started), whatever its target; the two clients give the
// same answer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "create/rsync.h"
#include "daemon/Ostrid.h"
#include "tests/create/rsync_records.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/creators.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/path_front.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

using json = nlohmann::json;

// docker's listing limited to `names`: no other test's container is this
// daemon's.
ArgvRunner listing_of(std::shared_ptr<std::set<std::string>> names) {
  return [names](const std::vector<std::string>& argv) {
    ExecOut r = run_docker_query(argv);
    if (argv.size() > 2 && argv[1] == "container" && argv[2] == "ls") {
      std::string kept;
      std::istringstream in(r.out);
      for (std::string line; std::getline(in, line);) {
        auto sp = line.find(' ');
        if (sp != std::string::npos && names->count(line.substr(sp + 1))) kept += line + "\n";
      }
      r.out = kept;
    }
    return r;
  };
}

// The instances whose forced command of `key` is in `data`.
std::set<std::string> served(const std::string& data, const std::string& key,
                             const std::vector<std::string>& names) {
  std::set<std::string> out;
  const std::string id = rsync_key_id(*parse_public_key(key));
  for (const auto& n : names)
    if (::access((data + id + "_" + n + "_bwrap.sh").c_str(), F_OK) == 0) out.insert(n);
  return out;
}

TEST(CopyAccessPassRig, OnlyContainersWhoseCreationFinishedAreServedByEitherClient) {
  REQUIRE_RIG();
  const std::string image = rig::get("OSTRID_TEST_IMAGE");
  testing::DaemonDirs d("copy_pass_rig");
  rig::WorkingDir cwd(d.work);
  ASSERT_TRUE(cwd.ok());
  ::mkdir((d.work + "/instance_extra_logs").c_str(), 0755);
  ASSERT_EQ(::mkdir((d.state + "/.ssh").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d.state + "/data").c_str(), 0755), 0);
  const std::string data = d.state + "/data/", launch = d.dir + "/launch";
  rig::write_file(launch, "echo launched\n");
  const std::string debian_client = d.dir + "/debian-client";
  ASSERT_EQ(::mkdir(debian_client.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/usr/bin/docker", (debian_client + "/docker").c_str()), 0);
  const std::string runs = rig::creator_value(::getpid());
  const std::string key = creat_test::kEd1;

  for (const std::string& client : {std::string(), debian_client}) {
    SCOPED_TRACE(client.empty() ? "the client first on the PATH" : "Debian's client");
    std::optional<rig::PathFront> front;
    if (!client.empty()) front.emplace(client);
    rig::DockerGuard guard;
    auto names = std::make_shared<std::set<std::string>>();
    Ostrid o(d.conf(), false, d.seams());
    o.cur_conts_ = OstridList(listing_of(names));
    o.diag_dir_ = d.dir;
    o.connected_ = true;
    testing::PeerLink peer(o);
    // Made by a creation that still runs: one it has not finished, one it
    // has (wanted stopped), one started; and one no creation of ours made.
    const std::string making = guard.instance_name(), made = guard.instance_name(), started = guard.instance_name(),
                      plain = guard.instance_name();
    for (const auto& n : {making, made, started, plain}) {
      names->insert(n);
      std::vector<std::string> create = {"docker", "create", "--name", n, "--network", "none"};
      if (n != plain) create.insert(create.end(), {"--label", std::string(kCreationLabel) + "=" + runs});
      create.insert(create.end(), {image, "sleep", "1000"});
      ASSERT_EQ(rig::run(create), 0) << n;
    }
    ASSERT_EQ(rig::run({"docker", "cp", launch, made + ":/.launch"}), 0);
    ASSERT_EQ(rig::run({"docker", "start", started}), 0);
    auto target = [&](const std::string& n, const std::string& state) {
      return json{{"Name", n}, {"Image", image}, {"SSHpubkey", key}, {"State", {{"Status", state}}}};
    };
    o.handle_message(json{{"type", "ContainerList"},
                          {"msg", json::array({target(making, "stopped"), target(made, "stopped"),
                                               target(started, "running"), target(plain, "stopped")})}}
                         .dump());
    peer.take();
    const std::vector<std::string> all = {making, made, started, plain};
    EXPECT_EQ(served(data, key, all), (std::set<std::string>{made, started, plain}));

    // Its creation puts /.launch in it: the next pass serves it.
    ASSERT_EQ(rig::run({"docker", "cp", launch, making + ":/.launch"}), 0);
    o.diff_conts();
    peer.take();
    EXPECT_EQ(served(data, key, all), (std::set<std::string>{making, made, started, plain}));
  }
}

}  // namespace
}  // namespace tarn
