#include "create/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "create/OstridCreate.h"

namespace {

using tarn::Container;
using tarn::env_map_t;
using tarn::portreqlist_t;

// Always the lowest free port: the draws of a table are known in advance.
std::size_t first(std::size_t) { return 0; }

Container instance(const std::string& name, const std::string& runtype = "", const std::string& status = "running") {
  Container c;
  c.name_ = name;
  c.image_runtype_ = runtype;
  c.status_ = status;
  return c;
}

TEST(PortRequests, MergeKeepsTheLargerCount) {
  EXPECT_EQ((portreqlist_t{{22, 1}, {80, 2}} + portreqlist_t{{22, 3}, {443, 1}}),
            (portreqlist_t{{22, 3}, {80, 2}, {443, 1}}));
  tarn::Image img;
  img.exposed_ports_ = {{53, "udp"}, {80, "tcp"}, {9, "sctp"}};
  struct Case {
    const char* what;
    std::string runtype;
    const tarn::Image* image;
    portreqlist_t tcp, udp, want_t, want_u;
  };
  const Case cases[] = {
      {"ssh_direc and tcp 22 map once", "ssh_direc ssh_proxy", nullptr, {{22, 1}}, {}, {{22, 1}}, {}},
      {"jupyter_direc adds 8080", "jupyter_direc", nullptr, {}, {}, {{8080, 1}}, {}},
      {"exposed 53/udp and 80/tcp join", "args", &img, {{22, 1}}, {{53, 1}}, {{22, 1}, {80, 1}}, {{53, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [t, u] = tarn::port_requests(instance("C.1", c.runtype), c.image, c.tcp, c.udp);
    EXPECT_EQ(t, c.want_t);
    EXPECT_EQ(u, c.want_u);
  }
}

TEST(PortRange, TwoHighestStayWithTheHost) {
  tarn::Resources r;
  r.port_first_ = 40000;
  r.port_last_ = 40100;
  EXPECT_EQ(r.container_port_range(), std::make_pair(40000, 40098));
  r.port_last_ = 40001;
  EXPECT_EQ(r.container_port_range(), std::make_pair(40000, 40000));
  EXPECT_EQ(tarn::container_port_range(-1, -1), std::make_pair(-1, -1));
}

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

TEST(PortPools, NoUsableRangePublishesNothing) {
  for (auto range : {std::make_pair(-1, -1), std::make_pair(0, 10), std::make_pair(65000, 65536),
                     std::make_pair(50000, 40000)}) {
    auto pools = tarn::port_pools(instance("C.1"), {}, {}, range);
    EXPECT_TRUE(pools.preferred.empty() && pools.fallback.empty()) << range.first << "-" << range.second;
    env_map_t env;
    auto [t, u] = tarn::assign_ports({{22, 1}}, {{53, 1}}, pools, env, false, first);
    EXPECT_TRUE(t.host_to_container.empty() && u.host_to_container.empty());
    EXPECT_TRUE(env.empty());
  }
}

TEST(AssignPorts, PinnedDrawsTable) {
  struct Case {
    const char* what;
    portreqlist_t tcp, udp;
    std::set<int> preferred, fallback;
    bool separate;
    std::map<int, int> want_t, want_u;
    env_map_t want_env;
  };
  const Case cases[] = {
      {"too few preferred: fallback whole", {{22, 1}, {80, 1}, {443, 1}}, {}, {40003},
       {40000, 40001, 40002, 40003, 40004}, false,
       // The pool's last port takes the place of each drawn one.
       {{40000, 22}, {40004, 80}, {40003, 443}}, {},
       {{"TARN_TCP_PORT_22", "40000"}, {"TARN_TCP_PORT_80", "40004"}, {"TARN_TCP_PORT_443", "40003"}}},
      {"too few fallback: highest left out", {{22, 1}, {80, 1}, {443, 1}}, {}, {}, {40000, 40001}, false,
       {{40000, 22}, {40001, 80}}, {}, {{"TARN_TCP_PORT_22", "40000"}, {"TARN_TCP_PORT_80", "40001"}}},
      {"range of one port", {{22, 1}}, {}, {40000}, {40000}, false, {{40000, 22}}, {},
       {{"TARN_TCP_PORT_22", "40000"}}},
      {"container port above 65535", {{70000, 1}}, {}, {40005}, {40005}, false, {{40005, 40005}}, {},
       {{"TARN_TCP_PORT_70000", "40005"}}},
      {"plain container: independent draws", {{22, 1}}, {{22, 1}}, {40000, 40001}, {40000, 40001}, false,
       {{40000, 22}}, {{40000, 22}}, {{"TARN_TCP_PORT_22", "40000"}, {"TARN_UDP_PORT_22", "40000"}}},
      {"VM runner: udp avoids tcp host ports", {{22, 1}}, {{22, 1}}, {40000, 40001}, {40000, 40001}, true,
       {{40000, 22}}, {{40001, 22}}, {{"TARN_TCP_PORT_22", "40000"}, {"TARN_UDP_PORT_22", "40001"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_map_t env;
    auto [t, u] = tarn::assign_ports(c.tcp, c.udp, {c.preferred, c.fallback}, env, c.separate, first);
    EXPECT_EQ(t.host_to_container, c.want_t);
    EXPECT_EQ(u.host_to_container, c.want_u);
    EXPECT_EQ(env, c.want_env);
  }
}

TEST(AssignPorts, DockerArgumentsOfAnAssignment) {
  env_map_t env;
  auto maps = tarn::assign_ports({{70000, 1}, {22, 1}}, {{53, 1}}, {{40005, 40006}, {40005, 40006}}, env, false,
                                 first);
  auto t = tarn::to_arglist(maps.first, "/tcp");
  EXPECT_EQ(t, (std::vector<std::string>{"-p", "40005:22/tcp", "-p", "40006:40006/tcp"}));
}

TEST(VmPortArgs, TcpAndUdpOfOnePortGetTwoHostPortsLabelsAndRunnerArguments) {
  env_map_t env;
  auto maps = tarn::assign_ports({{22, 1}}, {{22, 1}}, {{41022, 41023}, {41022, 41023}}, env, true, first);
  auto [labels, runner] = tarn::vm_port_args(maps);
  EXPECT_EQ(labels, (std::vector<std::string>{"--label", "ostrid.vm.port.41022=22/tcp", "--label",
                                              "ostrid.vm.port.41023=22/udp"}));
  EXPECT_EQ(runner, (std::vector<std::string>{"--tcp=41022-:22", "--udp=41023-:22"}));
}

TEST(ParseImage, UncheckedReferenceRunsNothing) {
  Container c = instance("C.1");
  for (const char* ref : {"", "a b", "x;touch /tmp/ostrid-parse-image", "$(id)", "UPPER/case"}) {
    c.base_image_ = ref;
    EXPECT_FALSE(tarn::parse_image(c).ptr_) << ref;
  }
}

}  // namespace
