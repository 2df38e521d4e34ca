/*
 * Exercises the port handling of instances. It covers parsing port requests out of an environment
 * map and computing free host ports from ranges and from ports other instances hold. It also
 * covers assigning host ports to container ports by random draws or sequentially, and rendering
 * the result as docker -p arguments, VM port labels and an inspect-style JSON object. Random draws
 * are injectable, so pinning every draw to slot 0 makes the exact assignment predictable, while OS
 * draws are checked only for bounds and for differing between forked processes. Several tests
 * chain the calls as creation does: extract requests, map tcp, map udp from what tcp left, then
 * build labels, and the last test sends them through a real engine.
 */
#include "instances/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "foundation/log.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using env_t = std::map<std::string, std::string>;
using tarn::operator-;

using rig::LogCapture;

// Draws that always take the pool's first slot: the assignment becomes exact.
std::size_t first_slot(std::size_t) { return 0; }

// Returns the keys in std::map order, which is sorted, so leftover environment keys can be
// compared as a sorted vector.
std::vector<std::string> keys(const env_t& env) {
  std::vector<std::string> k;
  for (const auto& kv : env) k.push_back(kv.first);
  return k;
}

// ---------------------------------------------------------------- requests

struct ExtractCase {
  // Label shown by SCOPED_TRACE when a case fails.
  const char* what;
  // Each key gets the same placeholder value, so only the key text varies between cases.
  std::vector<std::string> keys;
  // The empty text selects requests written without a protocol suffix.
  std::string proto;
  // Container port to count; two requests for one container port still give a count of 1.
  tarn::portreqlist_t want;
  std::vector<std::string> left;  // request keys still in the environment
};

// Only keys shaped -p host:container with exactly the requested protocol are taken and erased;
// uppercase TCP, sctp, a third colon part or an extra slash part stay. An empty host part still
// yields container port 22, and the non-numeric container port abc reads as 0.
TEST(PortRequests, ExtractTakesOnlyWellFormedRequestsOfTheProtocol) {
  const std::vector<ExtractCase> cases = {
      {"explicit tcp", {"-p 8080:8080/tcp", "-p 8080:8080", "-p 53:53/udp"}, "tcp",
       {{8080, 1}}, {"-p 53:53/udp", "-p 8080:8080"}},
      {"no protocol counts for the empty text",
       {"-p 8080:8080/tcp", "-p 8080:8080", "-p 53:53/udp"}, "",
       {{8080, 1}}, {"-p 53:53/udp", "-p 8080:8080/tcp"}},
      {"udp", {"-p 8080:8080/tcp", "-p 53:53/udp"}, "udp", {{53, 1}}, {"-p 8080:8080/tcp"}},
      {"wrong shapes and protocols stay",
       {"-p 8080", "-p 1:2:3", "-p 22:22/TCP", "-p 22:22/sctp", "-p 1:2/tcp/x"}, "tcp", {},
       {"-p 1:2/tcp/x", "-p 1:2:3", "-p 22:22/TCP", "-p 22:22/sctp", "-p 8080"}},
      {"empty host part, non-numeric container port", {"-p :22", "-p 80:abc"}, "",
       {{0, 1}, {22, 1}}, {}},
      {"two requests for one port are one", {"-p 1:22", "-p 2:22"}, "", {{22, 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // PATH sits in every case to show that keys which are not requests are left alone.
    env_t env{{"PATH", "/bin"}};
    for (const auto& k : c.keys) env[k] = "ignored value";
    auto got = tarn::extract_ports_from_env(env, c.proto);
    EXPECT_EQ(got, c.want);
    // PATH is added to the expected leftovers and the list sorted to match the order keys()
    // returns.
    std::vector<std::string> want_left = c.left;
    want_left.insert(want_left.begin(), "PATH");
    std::sort(want_left.begin(), want_left.end());
    EXPECT_EQ(keys(env), want_left);
  }
}

// Mirrors creation order: explicit tcp requests, then protocol-less ones merged into tcp, then
// udp. erase_ports then clears the request keys no extraction took, here the sctp and three-part
// ones, leaving only A.
TEST(PortRequests, CreationChainLeavesNoRequestInTheEnvironment) {
  env_t env{{"-p 8080:8080", ""}, {"-p 22:22/tcp", ""}, {"-p 53:53/udp", ""},
            {"-p 9:9/sctp", ""}, {"-p 1:2:3", ""}, {"A", "1"}};
  auto tcp = tarn::extract_ports_from_env(env, "tcp");
  // Assignment means a protocol-less count overrides an explicit tcp count for the same container
  // port.
  for (const auto& [p, n] : tarn::extract_ports_from_env(env, "")) tcp[p] = n;
  auto udp = tarn::extract_ports_from_env(env, "udp");
  tarn::erase_ports(env);
  EXPECT_EQ(tcp, (tarn::portreqlist_t{{22, 1}, {8080, 1}}));
  EXPECT_EQ(udp, (tarn::portreqlist_t{{53, 1}}));
  EXPECT_EQ(keys(env), std::vector<std::string>{"A"});
}

// Even a request that is not taken is logged, followed by its number of colon-separated pieces: -p
// 1:2:3 gives 3.
TEST(PortRequests, ExtractLogsEachRequestWithItsPieceCount) {
  LogCapture log;
  env_t env{{"-p 1:2:3", ""}};
  tarn::extract_ports_from_env(env, "tcp");
  EXPECT_THAT(log.text(), HasSubstr("! extract_ports_from_env   type: tcp"));
  EXPECT_THAT(log.text(), HasSubstr("! port request: -p 1:2:3  3 "));
  EXPECT_THAT(log.text(), HasSubstr("! extract_ports_from_env   erased ports env"));
}

// The renter's request text reaches the log escaped: a line end in it never
// starts a log line of its own.
TEST(PortRequests, RequestWithLineEndsIsLoggedEscaped) {
  // A line feed becomes \x0a, a carriage return \x0d and a backslash is doubled; the piece count
  // of 2 comes from the single colon.
  LogCapture log;
  env_t env{{"-p 80:80/tcp\nP1  forged\r\\", ""}};
  tarn::extract_ports_from_env(env, "tcp");
  EXPECT_THAT(log.text(), Not(HasSubstr("\nP1  forged")));
  EXPECT_THAT(log.text(), HasSubstr("! port request: -p 80:80/tcp\\x0aP1  forged\\x0d\\\\  2 "));
}

// Protocol matching is exact and case-sensitive, so 7/TCP and 9/sctp are not tcp; each matching
// exposed port becomes a request with count 1.
TEST(PortRequests, ExposedPortsOfOneProtocol) {
  std::vector<std::pair<int, std::string>> exposed = {
      {22, "tcp"}, {53, "udp"}, {8080, "tcp"}, {9, "sctp"}, {7, "TCP"}};
  EXPECT_EQ(tarn::portreqlist(exposed, "tcp"), (tarn::portreqlist_t{{22, 1}, {8080, 1}}));
  EXPECT_EQ(tarn::portreqlist(exposed, "udp"), (tarn::portreqlist_t{{53, 1}}));
  EXPECT_TRUE(tarn::portreqlist({}, "tcp").empty());
}

// ---------------------------------------------------------------- free ports

TEST(FreePorts, RangeLessUsedPorts) {
  // Subtracting a used set from an inclusive range: 40000..40004 less 40001 and 40003 leaves three
  // ports, a reversed range such as 5..4 is empty, and 7..7 holds one port.
  EXPECT_EQ((std::pair{40000, 40004} - std::set<int>{40001, 40003}),
            (std::set<int>{40000, 40002, 40004}));
  EXPECT_TRUE((std::pair{5, 4} - std::set<int>{}).empty());
  EXPECT_EQ((std::pair{7, 7} - std::set<int>{}), std::set<int>{7});
  EXPECT_TRUE((std::pair{1, 3} - std::set<int>{1, 2, 3}).empty());
}

// Subtracting a portmap drops its host ports, the keys of host_to_container, not its container
// ports.
TEST(FreePorts, SetLessAnAssignmentDropsItsHostPorts) {
  tarn::portmap_t m;
  m.host_to_container = {{40001, 22}};
  EXPECT_EQ((std::set<int>{40000, 40001, 40002} - m), (std::set<int>{40000, 40002}));
}

// ---------------------------------------------------------------- held ports

tarn::Container inst(std::string name, std::string status, std::set<int> host_ports,
                     std::map<std::string, std::string> labels = {}, std::string gpus = "") {
  // Builds a minimal Container; the gpu list goes into NVIDIA_VISIBLE_DEVICES only when non-empty,
  // so gpu-less instances carry no such variable.
  tarn::Container c;
  c.name_ = std::move(name);
  c.status_ = std::move(status);
  c.host_ports_ = std::move(host_ports);
  c.labels_ = std::move(labels);
  if (!gpus.empty()) c.env_["NVIDIA_VISIBLE_DEVICES"] = gpus;
  return c;
}

class HeldPorts : public ::testing::Test {
 protected:
  // Mixes statuses, VM port labels and gpu lists; C.4's label key ends in x and does not parse, so
  // C.4 contributes no label port.
  std::vector<tarn::Container> list = {
      inst("C.1", "running", {40001}, {{"ostrid.vm.port.41001", "22/tcp"}}, "0"),
      inst("C.2", "exited", {40002}, {}, "1"),
      inst("C.3", "loading", {40003}, {{"ostrid.vm.port.41003", "53/udp"}}, "1,2"),
      inst("C.4", "running", {40004}, {{"ostrid.vm.port.x", "22/tcp"}}, "3"),
  };
};

// With C.4 excluded by name and only running or loading kept, C.1 gives 40001 and label port
// 41001, C.3 gives 40003 and 41003, and exited C.2 gives nothing, so n is 4.
TEST_F(HeldPorts, ByStatusCountsLabelsAndBindingsOfOtherInstances) {
  LogCapture log;
  EXPECT_EQ(tarn::get_used_port_idxs(list, "C.4", std::vector<std::string>{"running", "loading"}),
            (std::set<int>{40001, 41001, 40003, 41003}));
  EXPECT_THAT(log.text(), HasSubstr(" get_used_port_idxs(status)  C.1 running  40001 "));
  EXPECT_THAT(log.text(), HasSubstr(" get_used_port_idxs(status)  n: 4"));
  EXPECT_THAT(log.text(), Not(HasSubstr("C.2 exited")));
}

// An empty status list filters nothing by status, so exited C.2 counts and only the named C.1 is
// left out.
TEST_F(HeldPorts, ByStatusWithNoStatusesKeepsAllButTheNamedOne) {
  EXPECT_EQ(tarn::get_used_port_idxs(list, "C.1", std::vector<std::string>{}),
            (std::set<int>{40002, 40003, 41003, 40004}));
}

// Gpu sets match each instance's device list regardless of status. Gpu 1 matches C.2 and C.3, and
// C.9 names no instance, so nothing is excluded. With {2,3} and C.3 excluded, only C.4 with device
// 3 counts.
TEST_F(HeldPorts, ByGpuIgnoresStatus) {
  LogCapture log;
  EXPECT_EQ(tarn::get_used_port_idxs(list, "C.9", std::set<int>{1}),
            (std::set<int>{40002, 40003, 41003}));
  EXPECT_EQ(tarn::get_used_port_idxs(list, "C.3", std::set<int>{2, 3}), (std::set<int>{40004}));
  EXPECT_TRUE(tarn::get_used_port_idxs(list, "C.1", std::set<int>{7}).empty());
  EXPECT_THAT(log.text(), HasSubstr(" get_used_port_idxs(gpus)  C.2 exited  40002 "));
}

// Only targets with a namesake in the current list survive. They keep their own status and base
// image but take port_first_, port_last_ and host_ports_ from the current instance; C.1 has no
// namesake and is dropped.
TEST(CopyPortRanges, KeepsTargetsThatExistWithTheCurrentPorts) {
  tarn::Container t1 = inst("C.1", "running", {1});
  tarn::Container t2 = inst("C.2", "running", {2});
  t2.port_first_ = 2;
  t2.port_last_ = 2;
  tarn::Container cur = inst("C.2", "exited", {40010, 40012});
  cur.port_first_ = 40010;
  cur.port_last_ = 40012;
  cur.base_image_ = "current-image";
  auto got = tarn::copy_port_ranges({t1, t2}, {cur});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name_, "C.2");
  EXPECT_EQ(got[0].status_, "running");  // the target's own fields stay
  EXPECT_EQ(got[0].base_image_, "");
  EXPECT_EQ(got[0].port_first_, 40010);
  EXPECT_EQ(got[0].port_last_, 40012);
  EXPECT_EQ(got[0].host_ports_, (std::set<int>{40010, 40012}));
}

// With two current instances of one name, the later one's ports win, here {2}.
TEST(CopyPortRanges, LaterNamesakeInTheCurrentListCounts) {
  auto got = tarn::copy_port_ranges({inst("C.5", "running", {})},
                                    {inst("C.5", "", {1}), inst("C.5", "", {2})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].host_ports_, std::set<int>{2});
}

// A range is reported only for instances running in the first list that have a namesake in the
// second. C.1 gives 40000..40009, while exited C.2 and C.3, absent from the first list, give none.
TEST(UsedPorts, RangesOfInstancesRunningInTheFirstList) {
  auto a1 = inst("C.1", "running", {});
  auto a2 = inst("C.2", "exited", {});
  auto b1 = inst("C.1", "", {});
  b1.port_first_ = 40000;
  b1.port_last_ = 40009;
  auto b2 = inst("C.2", "", {});
  b2.port_first_ = 41000;
  b2.port_last_ = 41009;
  EXPECT_EQ(tarn::get_used_ports({a1, a2}, {b1, b2, inst("C.3", "", {})}),
            (std::map<int, int>{{40000, 40009}}));
}

// ---------------------------------------------------------------- random assignment

TEST(RandomAssignment, PinnedDrawsGiveAnExactMapping) {
  // A stale value for a requested port is overwritten with the newly drawn host port.
  env_t env{{"TARN_TCP_PORT_22", "stale"}};
  // Requests are served in ascending container port order: 22 takes 40000 and the pool becomes
  // 40002, 40001, so 80 takes 40002 and 8080 takes the remaining 40001.
  auto m = tarn::map_ports({40000, 40001, 40002}, {{22, 1}, {80, 1}, {8080, 1}}, env,
                           "TARN_TCP_PORT_", first_slot);
  // Slot 0 is taken and the pool's last port moves into it.
  EXPECT_EQ(m.host_to_container, (std::map<int, int>{{40000, 22}, {40002, 80}, {40001, 8080}}));
  EXPECT_EQ(m.container_to_host, (std::map<int, int>{{22, 40000}, {80, 40002}, {8080, 40001}}));
  // Each single-port request records a count of 1 for its host port.
  EXPECT_EQ(m.host_count, (std::map<int, int>{{40000, 1}, {40001, 1}, {40002, 1}}));
  EXPECT_EQ(env, (env_t{{"TARN_TCP_PORT_22", "40000"},
                        {"TARN_TCP_PORT_80", "40002"},
                        {"TARN_TCP_PORT_8080", "40001"}}));
}

// With nothing free, no port is mapped and no variable is written, but the summary log line still
// reports the counts.
TEST(RandomAssignment, EmptyFreeSetMapsNothing) {
  LogCapture log;
  env_t env;
  auto m = tarn::map_ports(std::set<int>{}, {{22, 1}}, env, "TARN_TCP_PORT_", first_slot);
  EXPECT_TRUE(m.host_to_container.empty());
  EXPECT_TRUE(env.empty());
  EXPECT_THAT(log.text(),
              HasSubstr("! map_ports TARN_TCP_PORT_   avail: 0  requested: 1  result: 0 "));
}

TEST(RandomAssignment, TooFewPortsServeTheLowestContainerPorts) {
  LogCapture log;
  env_t env;
  // Requests go in ascending container port order, so with two free ports 22 and 443 are served
  // and 8080, the highest, is left out.
  auto m = tarn::map_ports({40000, 40001}, {{8080, 1}, {22, 1}, {443, 1}}, env,
                           "TARN_UDP_PORT_", first_slot);
  EXPECT_EQ(m.container_to_host, (std::map<int, int>{{22, 40000}, {443, 40001}}));
  EXPECT_EQ(keys(env), (std::vector<std::string>{"TARN_UDP_PORT_22", "TARN_UDP_PORT_443"}));
  EXPECT_THAT(log.text(),
              HasSubstr("! map_ports TARN_UDP_PORT_   avail: 2  requested: 3  result: 2 "));
}

TEST(RandomAssignment, MultiPortRequestStopsWhenThePoolRunsOut) {
  env_t env;
  // A count of 3 with one free port yields a single mapping, and its one variable names the
  // container port 22.
  auto m = tarn::map_ports({40000}, {{22, 3}}, env, "P_", first_slot);
  // Never host port 0: docker would publish a port outside the range.
  EXPECT_EQ(m.host_to_container, (std::map<int, int>{{40000, 22}}));
  EXPECT_EQ(env, (env_t{{"P_22", "40000"}}));
}

TEST(RandomAssignment, ContainerPortAboveTheRangePublishesTheHostPort) {
  env_t env;
  // 70000 cannot be a container port, so the host port is published to itself and only the
  // variable records 70000. The count-0 request for 65535 comes first in map order yet takes no
  // port, since the single free port still reaches 70000.
  auto m = tarn::map_ports({41000}, {{70000, 1}, {65535, 0}}, env, "TARN_TCP_PORT_", first_slot);
  EXPECT_EQ(env, (env_t{{"TARN_TCP_PORT_70000", "41000"}}));
  EXPECT_EQ(m.host_to_container, (std::map<int, int>{{41000, 41000}}));
  EXPECT_THAT(tarn::to_arglist(m, "/tcp"), ElementsAre("-p", "41000:41000/tcp"));
}

TEST(RandomAssignment, ContainerPort65536IsAlreadyAbove) {
  env_t env;
  // 65536 is the first value treated as above the port range; 65535 is still mapped as given.
  auto a = tarn::map_ports({41000}, {{65536, 1}}, env, "P_", first_slot);
  EXPECT_EQ(a.host_to_container, (std::map<int, int>{{41000, 41000}}));
  auto b = tarn::map_ports({41000}, {{65535, 1}}, env, "P_", first_slot);
  EXPECT_EQ(b.host_to_container, (std::map<int, int>{{41000, 65535}}));
}

TEST(RandomAssignment, FailingDrawKeepsWhatWasMappedAndLogs) {
  LogCapture log;
  env_t env;
  int calls = 0;
  // Throws on the second draw, after 22 has already been mapped to 40000.
  auto draw = [&](std::size_t) -> std::size_t {
    if (++calls == 2) throw std::runtime_error("no entropy");
    return 0;
  };
  auto m = tarn::map_ports({40000, 40001}, {{22, 1}, {80, 1}}, env, "P_", draw);
  // The mapping made before the failure is kept, the exception text is logged and the summary line
  // with avail is never written.
  EXPECT_EQ(m.host_to_container, (std::map<int, int>{{40000, 22}}));
  EXPECT_THAT(log.text(), HasSubstr("[168] map_ports exception : no entropy"));
  EXPECT_THAT(log.text(), Not(HasSubstr("avail:")));
}

TEST(RandomAssignment, OsDrawsStayInsideTheFreeSetAndNeverRepeat) {
  std::set<int> free;
  // Every third port from 40000 below 40100 gives 34 free ports, more than the 20 requests, so all
  // must be served.
  for (int p = 40000; p < 40100; p += 3) free.insert(p);
  tarn::portreqlist_t req;
  for (int c = 1; c <= 20; ++c) req[c] = 1;
  env_t env;
  // Without a draw argument the exact ports are unknown, so only properties are checked;
  // os_port_draw(n) is then checked to stay below n for sizes down to 1.
  auto m = tarn::map_ports(free, req, env, "P_");
  ASSERT_EQ(m.host_to_container.size(), 20u);
  // Every chosen host port lies in the free set, and its variable names the container port it
  // serves.
  for (const auto& [h, c] : m.host_to_container) {
    EXPECT_TRUE(free.count(h)) << h;
    EXPECT_EQ(env["P_" + std::to_string(c)], std::to_string(h));
  }
  for (std::size_t n : {1u, 2u, 7u, 1000u})
    for (int i = 0; i < 50; ++i) EXPECT_LT(tarn::os_port_draw(n), n);
}

// Two instances created by sibling children of one daemon must not draw the
// same ports: the draws cannot come from state copied at fork.
TEST(RandomAssignment, ForkedSiblingsDrawDifferentPorts) {
  std::set<int> free;
  // With 40000 free ports, two independent draws of four ports match only by rare chance, so equal
  // results point to draw state shared across fork.
  for (int p = 20000; p < 60000; ++p) free.insert(p);
  const tarn::portreqlist_t req{{22, 1}, {80, 1}, {443, 1}, {8080, 1}};
  auto draw_in_child = [&]() {
    int fd[2];
    EXPECT_EQ(::pipe(fd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fd[0]);
      env_t env;
      // The child reports back only through the pipe and ends with _exit, so it runs no atexit
      // handlers or test teardown of its own.
      auto m = tarn::map_ports(free, req, env, "P_");
      std::string s;
      // Host ports are written comma-separated in ascending order, so equal strings mean equal
      // assignments.
      for (const auto& [h, c] : m.host_to_container) s += std::to_string(h) + ",";
      (void)!::write(fd[1], s.data(), s.size());
      ::_exit(0);
    }
    ::close(fd[1]);
    // The parent closed its write end above, so the read loop reaches EOF once the child exits.
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd[0]);
    // waitpid reaps each child before the next fork.
    int st = 0;
    ::waitpid(pid, &st, 0);
    return s;
  };
  const std::string a = draw_in_child();
  const std::string b = draw_in_child();
  // An empty result would mean the child mapped or wrote nothing, which would make the inequality
  // meaningless.
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
}

// ---------------------------------------------------------------- sequential assignment

TEST(SequentialAssignment, ConsecutiveHostPortsFromTheFirst) {
  env_t env;
  // Sequential assignment walks the range from its first port: 22 takes 40000, 80 with count 3
  // takes 40001 through 40003, and 443 takes 40004.
  auto m = tarn::map_ports(std::pair{40000, 40010}, {{22, 1}, {80, 3}, {443, 1}}, env, "P_");
  EXPECT_EQ(m.host_to_container, (std::map<int, int>{{40000, 22}, {40001, 80}, {40004, 443}}));
  EXPECT_EQ(m.host_count, (std::map<int, int>{{40000, 1}, {40001, 3}, {40004, 1}}));
  EXPECT_EQ(env, (env_t{{"P_22", "40000"}, {"P_443", "40004"}, {"P_80", "40001"}}));
  // A count above 1 becomes a container port range, here 80-82, after the first host port.
  EXPECT_THAT(tarn::to_arglist(m, "/udp"),
              ElementsAre("-p", "40000:22/udp", "-p", "40001:80-82/udp", "-p", "40004:443/udp"));
  // The pair is the lowest host port and the highest container port end: 40000 and 443, since 80's
  // range ends at 82.
  EXPECT_EQ(tarn::get_min_max(m), (std::pair<unsigned, unsigned>{40000u, 443u}));
}

TEST(SequentialAssignment, StopsPastTheLastPortAndNeedsAPositiveFirst) {
  env_t env;
  // In 40000..40001, 80 still starts at 40001, and 443 finds no port left.
  auto m = tarn::map_ports(std::pair{40000, 40001}, {{22, 1}, {80, 3}, {443, 1}}, env, "P_");
  EXPECT_EQ(m.host_to_container, (std::map<int, int>{{40000, 22}, {40001, 80}}));
  env_t env2;
  // A first port of 0 maps nothing and writes no variable.
  EXPECT_TRUE(tarn::map_ports(std::pair{0, 40001}, {{22, 1}}, env2, "P_").host_to_container.empty());
  EXPECT_TRUE(env2.empty());
}

TEST(MinMax, EmptyAndCombined) {
  // An empty map gives the starting values for min and max: the largest unsigned and 0.
  EXPECT_EQ(tarn::get_min_max(tarn::portmap_t{}), (std::pair<unsigned, unsigned>{4294967295u, 0u}));
  tarn::portmap_t m;
  m.host_to_container = {{41000, 8080}, {40000, 22}};
  // 8080 with count 4 ends at 8080 + 4 - 1 = 8083, the highest end; the lowest host port is 40000.
  m.host_count = {{41000, 4}};
  EXPECT_EQ(tarn::get_min_max(m), (std::pair<unsigned, unsigned>{40000u, 8083u}));
  // Combining two pairs takes the smaller first and the larger second.
  EXPECT_EQ(tarn::get_min_max(std::pair{5u, 9u}, std::pair{7u, 20u}),
            (std::pair<unsigned, unsigned>{5u, 20u}));
}

TEST(DockerArgs, AscendingByHostPortWithTheSuffix) {
  tarn::portmap_t m;
  m.host_to_container = {{41000, 22}, {40000, 8080}};
  // Arguments come out sorted by host port, each mapping as -p host:container followed by the
  // suffix.
  EXPECT_THAT(tarn::to_arglist(m, "/tcp"),
              ElementsAre("-p", "40000:8080/tcp", "-p", "41000:22/tcp"));
  EXPECT_TRUE(tarn::to_arglist(tarn::portmap_t{}, "/tcp").empty());
}

// ---------------------------------------------------------------- VM labels

TEST(VmLabels, WrittenInKeyOrderAndReadBack) {
  tarn::vm_portmap_t v;
  // Udp is inserted first, yet the output follows key order, lowest host port first.
  v[{41001, tarn::udp}] = tarn::port{53, tarn::udp};
  v[{41000, tarn::tcp}] = tarn::port{22, tarn::tcp};
  auto args = tarn::labels_from_port_mapping(v);
  EXPECT_THAT(args, ElementsAre("--label", "ostrid.vm.port.41000=22/tcp", "--label",
                                "ostrid.vm.port.41001=53/udp"));
  std::map<std::string, std::string> labels{{"ostrid.vm.port.41000", "22/tcp"},
                                            {"ostrid.vm.port.41001", "53/udp"}};
  // Reading back gives host port and port pairs in label key order.
  auto back = tarn::port_mapping_from_labels(labels);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].first, 41000);
  EXPECT_EQ(back[0].second, (tarn::port{22, tarn::tcp}));
  EXPECT_EQ(back[1].first, 41001);
  EXPECT_EQ(back[1].second, (tarn::port{53, tarn::udp}));
}

TEST(VmLabels, OneHostPortForBothProtocolsIsRefused) {
  tarn::vm_portmap_t v;
  // One host port with two protocols would need the same label key twice, so building labels
  // throws.
  v[{41000, tarn::tcp}] = tarn::port{22, tarn::tcp};
  v[{41000, tarn::udp}] = tarn::port{53, tarn::udp};
  EXPECT_THROW(tarn::labels_from_port_mapping(v), std::invalid_argument);
}

// How a VM runner's creation draws its udp ports: from what tcp left, so the
// two protocols never share a host port (one label key per host port).
TEST(VmLabels, UdpDrawnFromWhatTcpLeftNeverCollides) {
  // Taking the tcp map out of the preferred set removes 40000 before the udp draw. Udp then gets
  // 40001, and both labels are written as 4 arguments.
  const std::set<int> preferred{40000, 40001};
  env_t env;
  auto t = tarn::map_ports(preferred, {{22, 1}}, env, "TARN_TCP_PORT_", first_slot);
  auto u = tarn::map_ports(preferred - t, {{53, 1}}, env, "TARN_UDP_PORT_", first_slot);
  ASSERT_EQ(u.host_to_container.size(), 1u);
  EXPECT_NE(u.host_to_container.begin()->first, t.host_to_container.begin()->first);
  tarn::vm_portmap_t v;
  for (auto [h, c] : t.host_to_container) v[{h, tarn::tcp}] = tarn::port{c, tarn::tcp};
  for (auto [h, c] : u.host_to_container) v[{h, tarn::udp}] = tarn::port{c, tarn::udp};
  EXPECT_EQ(tarn::labels_from_port_mapping(v).size(), 4u);
}

struct LabelCase {
  std::string key, value;
  // Whether the label yields a mapping; host, guest and type are checked only when it does.
  bool counts;
  int host, guest;
  tarn::port_type type;
};

TEST(VmLabels, ReadingSkipsWhatDoesNotParse) {
  // Parsing is lenient after the numbers: trailing text after the host port or protocol is
  // ignored, a leading space is accepted, and any protocol other than exact tcp reads as udp. A
  // key not followed by a number, a non-numeric or slashless value, an overflowing port or a
  // different prefix yields nothing.
  const std::vector<LabelCase> cases = {
      {"ostrid.vm.port.41000", "22/tcp", true, 41000, 22, tarn::tcp},
      {"ostrid.vm.port.41000", "22/sctp", true, 41000, 22, tarn::udp},
      {"ostrid.vm.port.41000", "22/TCP", true, 41000, 22, tarn::udp},
      {"ostrid.vm.port.41000", "22/tcp/x", true, 41000, 22, tarn::tcp},
      {"ostrid.vm.port.41000.x", "22/tcp", true, 41000, 22, tarn::tcp},
      {"ostrid.vm.port. 41000x", " 22x/tcp", true, 41000, 22, tarn::tcp},
      {"ostrid.vm.port.x41000", "22/tcp", false, 0, 0, tarn::tcp},
      {"ostrid.vm.port.41000", "abc/tcp", false, 0, 0, tarn::tcp},
      {"ostrid.vm.port.41000", "22", false, 0, 0, tarn::tcp},
      {"ostrid.vm.port.99999999999", "22/tcp", false, 0, 0, tarn::tcp},
      {"ostrid.vm.port", "22/tcp", false, 0, 0, tarn::tcp},
      {"ostrid.vm.ports.41000", "22/tcp", false, 0, 0, tarn::tcp},
      {"tarn.vm.is_vm", "y", false, 0, 0, tarn::tcp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto got = tarn::port_mapping_from_labels({{c.key, c.value}});
    if (!c.counts) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, c.host);
    EXPECT_EQ(got[0].second, (tarn::port{c.guest, c.type}));
  }
}

TEST(VmLabels, TextOrderAndExternalPorts) {
  std::map<std::string, std::string> labels{{"ostrid.vm.port.9000", "1/tcp"},
                                            {"ostrid.vm.port.10000", "2/udp"},
                                            {"ostrid.vm.port.bad", "3/tcp"},
                                            {"tarn.vm.is_vm", "y"}};
  // Ports come in label key text order, where 10000 sorts before 9000; the unparsable key and the
  // unrelated label are skipped.
  EXPECT_THAT(tarn::get_external_ports(labels), ElementsAre(10000, 9000));
}

TEST(VmLabels, PortsObjectInDockerInspectShape) {
  // 41000 and 41002 both map to 22/tcp, and the later host port, 41002, is the one kept; each key
  // lists an IPv4 and an IPv6 any-address binding.
  auto j = tarn::get_port_map_json_str(
      {{41000, {22, tarn::tcp}}, {41001, {53, tarn::udp}}, {41002, {22, tarn::tcp}}});
  EXPECT_EQ(j.dump(),
            R"({"22/tcp":[{"HostIp":"0.0.0.0","HostPort":"41002"},{"HostIp":"::","HostPort":"41002"}],)"
            R"("53/udp":[{"HostIp":"0.0.0.0","HostPort":"41001"},{"HostIp":"::","HostPort":"41001"}]})");
  EXPECT_EQ(tarn::get_port_map_json_str({}).dump(), "{}");
}

// ---------------------------------------------------------------- real engine

using rig::run;

TEST(PortsRig, MappingSurvivesDockerCreateAndInspect) {
  REQUIRE_RIG();
  // The engine needs an image to create from, so an empty setting fails the test here.
  const std::string image = rig::get("OSTRID_TEST_IMAGE");
  ASSERT_FALSE(image.empty());
  rig::DockerGuard made;
  const std::string name = made.instance_name();

  // Host ports from a range of this test's own; creation does not bind them.
  const int base = 30000 + static_cast<int>(rig::unique_instance_number() % 2000) * 10;
  // base runs from 30000 to 49990 in steps of 10, so instance number 2345 gives 33450..33459;
  // subtracting an empty set turns the inclusive pair into a set.
  const std::set<int> preferred = std::pair{base, base + 9} - std::set<int>{};
  env_t env;
  auto tcp = tarn::map_ports(preferred, {{22, 1}, {8080, 1}}, env, "TARN_TCP_PORT_");
  // Udp draws from what tcp left, so no host port carries both protocols and building labels does
  // not throw.
  auto udp = tarn::map_ports(preferred - tcp, {{53, 1}}, env, "TARN_UDP_PORT_");
  tarn::vm_portmap_t v;
  for (auto [h, c] : tcp.host_to_container) v[{h, tarn::tcp}] = tarn::port{c, tarn::tcp};
  for (auto [h, c] : udp.host_to_container) v[{h, tarn::udp}] = tarn::port{c, tarn::udp};

  // The container only runs true; what matters is that the published ports and labels pass
  // creation and show up in inspect.
  std::vector<std::string> argv{"docker", "create", "--name", name};
  for (auto& a : tarn::to_arglist(tcp, "/tcp")) argv.push_back(a);
  for (auto& a : tarn::to_arglist(udp, "/udp")) argv.push_back(a);
  for (auto& a : tarn::labels_from_port_mapping(v)) argv.push_back(a);
  argv.push_back(image);
  argv.push_back("true");
  ASSERT_EQ(run(argv), 0);

  std::string out;
  ASSERT_EQ(run({"docker", "inspect", name}, &out), 0);
  auto j = nlohmann::json::parse(out).at(0);

  std::map<std::string, std::string> bindings;  // "c/proto" -> host port
  // PortBindings keys are container port and protocol; the first binding's HostPort is the one
  // compared.
  for (const auto& [k, list] : j.at("HostConfig").at("PortBindings").items())
    bindings[k] = list.at(0).at("HostPort").get<std::string>();
  std::map<std::string, std::string> want;
  for (auto [h, c] : tcp.host_to_container) want[std::to_string(c) + "/tcp"] = std::to_string(h);
  for (auto [h, c] : udp.host_to_container) want[std::to_string(c) + "/udp"] = std::to_string(h);
  EXPECT_EQ(bindings, want);
  // Confirms that all three requests, 22 and 8080 over tcp and 53 over udp, were mapped from the
  // ten-port block.
  EXPECT_EQ(want.size(), 3u);

  auto labels = j.at("Config").at("Labels").get<std::map<std::string, std::string>>();
  tarn::vm_portmap_t back;
  // Labels read from the engine are keyed back by host port and protocol so they compare directly
  // with the map that produced them.
  for (const auto& [h, p] : tarn::port_mapping_from_labels(labels)) back[{h, p.type}] = p;
  EXPECT_EQ(back, v);
}

}  // namespace
