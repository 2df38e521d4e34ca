/*
 * Plans the ports of an instance. It works out which container ports a request needs and which of
 * the image's exposed ports are capped extras. It also finds the host range left to instances, the
 * pools of host ports that avoid other instances, and how assign_ports maps needed ports and then
 * image ports onto those pools. The docker and VM runner arguments are built from the maps that
 * result. Each draw uses `first`, which always picks index 0, so every assignment is known in
 * advance and written out whole.
 */
#include "create/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "create/OstridCreate.h"
#include "tests/support/log_capture.h"

namespace {

using tarn::Container;
using tarn::env_map_t;
using tarn::portreqlist_t;

// Always the lowest free port: the draws of a table are known in advance.
std::size_t first(std::size_t) { return 0; }

// Defaults give an instance with no runtype that counts as running.
Container instance(const std::string& name, const std::string& runtype = "", const std::string& status = "running") {
  Container c;
  c.name_ = name;
  c.image_runtype_ = runtype;
  c.status_ = status;
  return c;
}

TEST(PortRequests, MergeKeepsTheLargerCount) {
  // Port 22 is in both lists with counts 1 and 3 and keeps 3. Ports found in only one list are
  // kept as they are.
  EXPECT_EQ((portreqlist_t{{22, 1}, {80, 2}} + portreqlist_t{{22, 3}, {443, 1}}),
            (portreqlist_t{{22, 3}, {80, 2}, {443, 1}}));
}

// The request's own ports are needed; the image's beyond them are extras,
// the lowest `cap` of both protocols together.
TEST(PortRequests, NeededAndCappedImagePorts) {
  tarn::Image img;
  // Port 9 is sctp, so it is neither needed nor an extra in any result below.
  img.exposed_ports_ = {{53, "udp"}, {80, "tcp"}, {9, "sctp"}, {22, "tcp"}};
  tarn::Image many;
  // Listed from highest to lowest, which shows the cap keeps the lowest ports whatever their
  // order.
  for (int p = 2000; p >= 1; --p) many.exposed_ports_.push_back({p, "tcp"});
  tarn::Image mixed;
  mixed.exposed_ports_ = {{5, "udp"}, {7, "tcp"}, {5, "tcp"}, {3, "udp"}};
  portreqlist_t lowest;
  // Ports 1 to 33 without 22 are 32 ports. ssh_direc already needs 22, so it is not an extra.
  for (int p = 1; p <= 33; ++p)
    if (p != 22) lowest[p] = 1;
  struct Case {
    const char* what;
    std::string runtype;
    const tarn::Image* image;
    int cap;
    portreqlist_t tcp, udp, want_t, want_u, want_it, want_iu;
  };
  // With a cap of 3 the ports are taken lowest first over both protocols: 3/udp, then 5/tcp and
  // 5/udp, and 7/tcp is dropped. In the img case, 22/tcp and 53/udp are asked for by the request,
  // so only 80/tcp remains as an extra.
  const Case cases[] = {
      {"ssh_direc and tcp 22 map once", "ssh_direc ssh_proxy", nullptr, 32, {{22, 1}}, {}, {{22, 1}}, {}, {}, {}},
      {"jupyter_direc adds 8080", "jupyter_direc", nullptr, 32, {}, {}, {{8080, 1}}, {}, {}, {}},
      {"exposed ports the request asks for are needed once", "args", &img, 32, {{22, 1}}, {{53, 1}}, {{22, 1}},
       {{53, 1}}, {{80, 1}}, {}},
      {"2000 exposed ports: the lowest 32 beyond ssh", "ssh_direc", &many, 32, {}, {}, {{22, 1}}, {}, lowest, {}},
      {"tcp and udp share the cap, lowest first", "args", &mixed, 3, {}, {}, {}, {}, {{5, 1}}, {{3, 1}, {5, 1}}},
      {"a cap of 0 publishes no image port", "args", &img, 0, {}, {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = tarn::port_requests(instance("C.1", c.runtype), c.image, c.tcp, c.udp, c.cap);
    EXPECT_EQ(req.tcp, c.want_t);
    EXPECT_EQ(req.udp, c.want_u);
    EXPECT_EQ(req.image_tcp, c.want_it);
    EXPECT_EQ(req.image_udp, c.want_iu);
  }
}

TEST(PortRequests, ImagePortCapFromTheConfiguration) {
  // The default cap is 32. A value that is not a plain non-negative number in range is logged
  // under the key name and falls back to 32, while 0 and 65535 are taken as given.
  const struct {
    const char* value;  // nullptr: no key
    int cap;
    bool logged;
  } cases[] = {
      {nullptr, 32, false}, {"8", 8, false}, {"0", 0, false}, {"65535", 65535, false}, {"abc", 32, true},
      {"", 32, true},       {"-1", 32, true}, {"12x", 32, true}, {"99999999999999999999", 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    std::map<std::string, std::string> conf;
    if (c.value) conf["max_image_ports"] = c.value;
    rig::LogCapture log;
    EXPECT_EQ(tarn::max_image_ports(conf), c.cap);
    EXPECT_EQ(log.text().find("max_image_ports") != std::string::npos, c.logged) << log.text();
  }
}

// The two highest ports are kept for the host: 40000–40100 gives 40000–40098, and 40000–40001
// gives only 40000. The (-1, -1) "no range" pair passes through unchanged.
TEST(PortRange, TwoHighestStayWithTheHost) {
  tarn::Resources r;
  r.port_first_ = 40000;
  r.port_last_ = 40100;
  EXPECT_EQ(r.container_port_range(), std::make_pair(40000, 40098));
  r.port_last_ = 40001;
  EXPECT_EQ(r.container_port_range(), std::make_pair(40000, 40000));
  EXPECT_EQ(tarn::container_port_range(-1, -1), std::make_pair(-1, -1));
}

// Preferred drops 40001, held by C.2, which shares GPU 0 with this instance, and 40002, held by
// C.3, which is still running. Fallback drops only 40002, so a stopped GPU mate's port can be
// reused when preferred runs short. Stopped C.4 on another GPU frees 40003 for both pools.
TEST(PortPools, SharedGpuAndLiveInstancesAreAvoided) {
  Container me = instance("C.1");
  me.env_["NVIDIA_VISIBLE_DEVICES"] = "0";
  Container gpu_mate = instance("C.2");
  gpu_mate.env_["NVIDIA_VISIBLE_DEVICES"] = "0,1";
  gpu_mate.host_ports_ = {40001};
  Container live = instance("C.3");
  live.host_ports_ = {40002};
  live.env_["NVIDIA_VISIBLE_DEVICES"] = "2";
  Container stopped = instance("C.4", "", "stopped");
  stopped.env_["NVIDIA_VISIBLE_DEVICES"] = "3";
  stopped.host_ports_ = {40003};
  std::vector<Container> current = {gpu_mate, live, stopped};
  std::vector<Container> targets = {instance("C.2", "", "stopped"), instance("C.3", "", "running"),
                                    instance("C.4", "", "stopped")};
  auto pools = tarn::port_pools(me, current, targets, {40000, 40004});
  EXPECT_EQ(pools.preferred, (std::set<int>{40000, 40003, 40004}));
  EXPECT_EQ(pools.fallback, (std::set<int>{40000, 40001, 40003, 40004}));
}

tarn::PortRequests needed(portreqlist_t tcp, portreqlist_t udp = {}) {
  tarn::PortRequests r;
  r.tcp = std::move(tcp);
  r.udp = std::move(udp);
  return r;
}

tarn::PortRequests image_only(portreqlist_t tcp, portreqlist_t udp = {}) {
  tarn::PortRequests r;
  r.image_tcp = std::move(tcp);
  r.image_udp = std::move(udp);
  return r;
}

// No usable range: the image's ports are not published, and a port the
// request needs fails the creation.
TEST(PortPools, NoUsableRangePublishesNoImagePortAndRefusesNeededOnes) {
  // A range that is absent, starts at 0, goes past 65535 or runs backwards leaves both pools
  // empty.
  for (auto range : {std::make_pair(-1, -1), std::make_pair(0, 10), std::make_pair(65000, 65536),
                     std::make_pair(50000, 40000)}) {
    SCOPED_TRACE(std::to_string(range.first) + "-" + std::to_string(range.second));
    auto pools = tarn::port_pools(instance("C.1"), {}, {}, range);
    EXPECT_TRUE(pools.preferred.empty() && pools.fallback.empty());
    env_map_t env;
    // Image ports that get no host port are dropped without an error and without any environment
    // entry.
    auto [t, u] = tarn::assign_ports(image_only({{80, 1}}, {{53, 1}}), pools, env, false, first);
    EXPECT_TRUE(t.host_to_container.empty() && u.host_to_container.empty());
    EXPECT_TRUE(env.empty());
    try {
      tarn::assign_ports(needed({{22, 1}}, {{53, 1}}), pools, env, false, first);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // Every needed port left without a host port is named, tcp first, then udp.
      EXPECT_STREQ(e.what(), "Error: no free host port for 22/tcp, 53/udp");
    }
  }
}

TEST(AssignPorts, PinnedDrawsTable) {
  struct Case {
    const char* what;
    tarn::PortRequests req;
    std::set<int> preferred, fallback;
    bool separate;
    std::map<int, int> want_t, want_u;
    env_map_t want_env;
  };
  // Each draw takes an index, and the pool's last port fills the gap. In the first case, 22 takes
  // 40000 and 40004 moves into index 0, 80 takes 40004 and 40003 moves in, then 443 takes 40003.
  // Each assignment sets TARN_<PROTO>_PORT_<container port> to the host port. A container port
  // above 65535 is published on its host port at both ends. Only with the separate flag must udp
  // avoid tcp's host ports.
  const Case cases[] = {
      {"too few preferred: fallback whole", needed({{22, 1}, {80, 1}, {443, 1}}), {40003},
       {40000, 40001, 40002, 40003, 40004}, false,
       // The pool's last port takes the place of each drawn one.
       {{40000, 22}, {40004, 80}, {40003, 443}}, {},
       {{"TARN_TCP_PORT_22", "40000"}, {"TARN_TCP_PORT_80", "40004"}, {"TARN_TCP_PORT_443", "40003"}}},
      {"too few for the image: lowest served", image_only({{22, 1}, {80, 1}, {443, 1}}), {}, {40000, 40001}, false,
       {{40000, 22}, {40001, 80}}, {}, {{"TARN_TCP_PORT_22", "40000"}, {"TARN_TCP_PORT_80", "40001"}}},
      {"range of one port", needed({{22, 1}}), {40000}, {40000}, false, {{40000, 22}}, {},
       {{"TARN_TCP_PORT_22", "40000"}}},
      {"container port above 65535", needed({{70000, 1}}), {40005}, {40005}, false, {{40005, 40005}}, {},
       {{"TARN_TCP_PORT_70000", "40005"}}},
      {"plain container: independent draws", needed({{22, 1}}, {{22, 1}}), {40000, 40001}, {40000, 40001}, false,
       {{40000, 22}}, {{40000, 22}}, {{"TARN_TCP_PORT_22", "40000"}, {"TARN_UDP_PORT_22", "40000"}}},
      {"VM runner: udp avoids tcp host ports", needed({{22, 1}}, {{22, 1}}), {40000, 40001}, {40000, 40001}, true,
       {{40000, 22}}, {{40001, 22}}, {{"TARN_TCP_PORT_22", "40000"}, {"TARN_UDP_PORT_22", "40001"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_map_t env;
    auto [t, u] = tarn::assign_ports(c.req, {c.preferred, c.fallback}, env, c.separate, first);
    EXPECT_EQ(t.host_to_container, c.want_t);
    EXPECT_EQ(u.host_to_container, c.want_u);
    EXPECT_EQ(env, c.want_env);
  }
}

// An image's many ports never take the host port a needed request asks
// for, whatever the container port numbers.
TEST(AssignPorts, NeededPortsAreDrawnBeforeTheImagesAndMustBeServed) {
  tarn::PortRequests req = needed({{8080, 1}}, {{9000, 1}});
  for (int p = 1; p <= 5; ++p) req.image_tcp[p] = 1;
  req.image_udp[2] = 1;
  env_map_t env;
  // With three ports and separate protocols, 8080/tcp takes 40000 and 9000/udp takes 40001. Then
  // image port 1/tcp gets 40002, and 2–5/tcp and 2/udp get nothing, not even an environment entry.
  auto [t, u] = tarn::assign_ports(req, {{40000, 40001, 40002}, {40000, 40001, 40002}}, env, true, first);
  // 8080/tcp and 9000/udp first; the image's 1/tcp gets the one port left.
  EXPECT_EQ(t.host_to_container, (std::map<int, int>{{40000, 8080}, {40002, 1}}));
  EXPECT_EQ(u.host_to_container, (std::map<int, int>{{40001, 9000}}));
  EXPECT_EQ(env.count("TARN_TCP_PORT_2"), 0u);
  EXPECT_EQ(env.count("TARN_UDP_PORT_2"), 0u);

  // Three needed ports, two host ports: the creation fails, naming the one
  // left out.
  try {
    // Preferred is empty, so the fallback's two ports go to 22 and 80 in order, and 443 is left
    // over.
    tarn::assign_ports(needed({{22, 1}, {80, 1}, {443, 1}}), {{}, {40000, 40001}}, env, false, first);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error: no free host port for 443/tcp");
  }
}

TEST(AssignPorts, DockerArgumentsOfAnAssignment) {
  env_map_t env;
  auto maps = tarn::assign_ports(needed({{70000, 1}, {22, 1}}, {{53, 1}}), {{40005, 40006}, {40005, 40006}}, env,
                                 false, first);
  auto t = tarn::to_arglist(maps.first, "/tcp");
  // The arguments are ordered by host port. 22 is drawn first and takes 40005. 70000 takes 40006,
  // and because it is above 65535 it appears as 40006 on both sides.
  EXPECT_EQ(t, (std::vector<std::string>{"-p", "40005:22/tcp", "-p", "40006:40006/tcp"}));
}

// The separate flag gives 22/udp the second host port. Each mapping becomes an
// ostrid.vm.port.<host>=<port>/<proto> label and a --<proto>=<host>-:<port> runner argument.
TEST(VmPortArgs, TcpAndUdpOfOnePortGetTwoHostPortsLabelsAndRunnerArguments) {
  env_map_t env;
  auto maps = tarn::assign_ports(needed({{22, 1}}, {{22, 1}}), {{41022, 41023}, {41022, 41023}}, env, true, first);
  auto [labels, runner] = tarn::vm_port_args(maps);
  EXPECT_EQ(labels, (std::vector<std::string>{"--label", "ostrid.vm.port.41022=22/tcp", "--label",
                                              "ostrid.vm.port.41023=22/udp"}));
  EXPECT_EQ(runner, (std::vector<std::string>{"--tcp=41022-:22", "--udp=41023-:22"}));
}

TEST(ParseImage, UncheckedReferenceRunsNothing) {
  Container c = instance("C.1");
  // Each reference, whether empty, containing blanks or shell syntax, or in upper case, fails the
  // check and yields no image.
  for (const char* ref : {"", "a b", "x;touch /tmp/ostrid-parse-image", "$(id)", "UPPER/case"}) {
    c.base_image_ = ref;
    EXPECT_FALSE(tarn::parse_image(c).ptr_) << ref;
  }
}

}  // namespace
