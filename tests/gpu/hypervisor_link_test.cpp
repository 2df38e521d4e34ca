/*
 * Checks the libvirt guest-agent layer piece by piece. It covers base64 decoding of guest output
 * and the run-then-poll exchange with a guest, driven by scripted agent functions passed to the
 * HypervisorLink constructor. It also covers the per-call time limit derived from a deadline,
 * asking several domains on their own threads, and connection handling against libvirt's test
 * driver and an unreachable qemu URI. Scripted agents record each command and the timeout they
 * were handed, so cases can count calls and read timeouts afterwards. Log output is captured with
 * rig::LogCapture and searched for fixed phrases.
 */
#include "gpu/hypervisor_link.h"

#include <gtest/gtest.h>
#include <libvirt/virterror.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/scratch.h"

namespace {

using tarn::decode_base64;
using tarn::HypervisorLink;

// ---- base64 of guest output ----

TEST(DecodeBase64, Table) {
  // Each case gives the input, the decoded bytes wanted, and what decode_base64 must print to
  // stdout for rejected input; "" means nothing is printed.
  struct Case {
    std::string text;
    std::string want;
    std::string printed;
  } cases[] = {
      {"", "", ""},
      {"QUJ", "", ""},                  // length not a multiple of 4
      {"QUJD", "ABC", ""},
      {"aGVsbG8=", "hello", ""},
      {"QUI=", "AB", ""},               // "=" last: the first three characters
      {"QQ=x", "A", ""},                // "=" second-to-last: the last is not examined
      {"QQ==", "A", ""},
      {"A=BC", "", "=\n"},              // "=" too early
      {"QU\nJ", "", "\n\n"},            // a line break is printed like any bad character
      {"QU*J", "", "*\n"},
  };
  // Stdout is captured around the single call so a rejected character's printout is compared
  // exactly, e.g. "QU*J" decodes to "" and prints "*\n".
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    std::string got = decode_base64(c.text);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(printed, c.printed) << c.text;
  }
}

// ---- guest commands through a scripted agent ----

struct ScriptedAgent {
  // Replies are picked by call number and clamped to the last entry, so {run_ok, running} answers
  // call 1 with run_ok and every later poll with running; the vector must not be empty.
  std::vector<std::optional<std::string>> replies;  // one per call, the last repeats
  // Every command text received, in order; its size is the call count the cases compare.
  std::vector<std::string> commands;
  // The lambda captures this, so the agent must outlive the link holding the function.
  HypervisorLink::agent_f fn() {
    return [this](virDomainPtr, const std::string& cmd, int) -> std::optional<std::string> {
      commands.push_back(cmd);
      // E.g. with two replies: call 1 gives index 0, calls 2 to 21 all give index 1.
      size_t i = std::min(commands.size() - 1, replies.size() - 1);
      return replies[i];
    };
  }
};

// The run reply must carry a numeric nonzero pid, and polls continue until "exited" is true; every
// failure yields the pair {-1, ""}.
TEST(GuestCommand, Table) {
  const std::string run_ok = R"({"return": {"pid": 42}})";
  const std::string running = R"({"return": {"exited": false}})";
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> replies;
    HypervisorLink::guest_result want;
    // One run call plus the polls: 21 for a guest that never exits or never answers a poll (20
    // retries after the run), but 2 when a poll reply cannot be read, since that ends the wait at
    // once.
    size_t calls;
    // A fragment expected in the log; "" is found in any text, so those cases check no message.
    const char* says;
  } cases[] = {
      {"no reply to the run command", {std::nullopt}, {-1, ""}, 1, "returned a null pid_str"},
      {"pid 0", {R"({"return": {"pid": 0}})"}, {-1, ""}, 1, "could not execute command on guest"},
      {"run reply not JSON", {"pid please"}, {-1, ""}, 1, "not the expected JSON"},
      {"pid not a number", {R"({"return": {"pid": "42"}})"}, {-1, ""}, 1, "not the expected JSON"},
      {"exits at once", {run_ok, R"({"return": {"exited": true, "exitcode": 0, "out-data": "QUJD"}})"}, {0, "QUJD"}, 2,
       ""},
      {"no out-data", {run_ok, R"({"return": {"exited": true, "exitcode": 0}})"}, {0, ""}, 2, ""},
      {"exit code above 0", {run_ok, R"({"return": {"exited": true, "exitcode": 9, "out-data": "eA=="}})"}, {9, "eA=="},
       2, ""},
      {"never exits", {run_ok, running}, {-1, ""}, 21, "operation timed out after 20 retries"},
      {"status not JSON", {run_ok, "garbage"}, {-1, ""}, 2, "exception: "},
      {"exited not a boolean", {run_ok, R"({"return": {"exited": "yes"}})"}, {-1, ""}, 2, "exception: "},
      {"no status reply", {run_ok, std::nullopt}, {-1, ""}, 21, ""},
  };
  // A fresh agent, link and log capture per case, so call counts and log text do not carry over
  // between cases.
  for (const auto& c : cases) {
    ScriptedAgent agent;
    agent.replies = c.replies;
    HypervisorLink link("test:///default", agent.fn());
    rig::LogCapture log;
    // Agent timeout 3, pause 1 and 20 retries; ProcessDoneBeforeTheFirstQueryCostsNoPause shows
    // the pause is in milliseconds.
    auto got = link.execute_command_on_domain(nullptr, tarn::guest_run_command(), 3, 1, 20);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(agent.commands.size(), c.calls) << c.name;
    EXPECT_NE(log.text().find(c.says), std::string::npos) << c.name << ": " << log.text();
    // The status poll must name the pid taken from the run reply, 42 from run_ok.
    if (agent.commands.size() > 1) {
      EXPECT_EQ(agent.commands[1], tarn::guest_status_command(42)) << c.name;
    }
  }
}

// The pause is 2000 ms, so finishing under 1500 ms shows the first status poll goes out without
// waiting.
TEST(GuestCommand, ProcessDoneBeforeTheFirstQueryCostsNoPause) {
  ScriptedAgent agent;
  agent.replies = {R"({"return": {"pid": 7}})", R"({"return": {"exited": true, "exitcode": 0}})"};
  HypervisorLink link("test:///default", agent.fn());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(link.execute_command_on_domain(nullptr, tarn::guest_run_command(), 3, 2000, 20).first, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

// max_reply 'A's plus the JSON around them exceed the limit, so this reply counts as no answer
// despite saying exited, and with 2 retries the result is {-1, ""}.
TEST(GuestCommand, OversizedReplyIsNoAnswer) {
  ScriptedAgent agent;
  std::string big = R"({"return": {"exited": true, "exitcode": 0, "out-data": ")" +
                    std::string(HypervisorLink::max_reply, 'A') + "\"}}";
  agent.replies = {R"({"return": {"pid": 7}})", big};
  HypervisorLink link("test:///default", agent.fn());
  EXPECT_EQ(link.execute_command_on_domain(nullptr, tarn::guest_run_command(), 3, 1, 2),
            HypervisorLink::guest_result(-1, ""));
}

// ---- bounded guest commands ----

TEST(GuestCommand, CallLimitFitsTwiceIntoWhatIsLeft) {
  using std::chrono::milliseconds;
  // agent_call_limit gives whole seconds, capped at timeout, so that two calls fit into left:
  // 10000 ms gives 5, 2000 ms gives 1, 1999 ms floors to 0, and negative time gives 0.
  struct Case {
    int timeout;
    milliseconds left;
    int want;
  } cases[] = {
      {3, milliseconds(30000), 3},  {20, milliseconds(40000), 20}, {20, milliseconds(10000), 5},
      {20, milliseconds(2000), 1},  {3, milliseconds(1999), 0},    {3, milliseconds(0), 0},
      {3, milliseconds(-5000), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarn::agent_call_limit(c.timeout, c.left), c.want) << c.timeout << " " << c.left.count();
}

// An agent that takes each call's whole time and then fails, after answering
// the run command at once; the times it was given are kept. Thread-safe.
struct HangingAgent {
  // execute_on_domains calls fn from several threads, so mu guards the recorded timeouts and both
  // counters.
  std::mutex mu;
  std::vector<int> timeouts;
  // in_flight counts calls inside fn right now, and max_in_flight keeps its peak to show whether
  // calls overlapped.
  int in_flight = 0, max_in_flight = 0;
  // When false, the run command hangs as well, so each domain fails on its first call.
  bool answers_run = true;
  HypervisorLink::agent_f fn() {
    return [this](virDomainPtr, const std::string& cmd, int timeout_s) -> std::optional<std::string> {
      {
        std::lock_guard<std::mutex> lock(mu);
        timeouts.push_back(timeout_s);
        max_in_flight = std::max(max_in_flight, ++in_flight);
      }
      // The run command is answered at once with pid 42, so only status polls hang.
      if (answers_run && cmd == tarn::guest_run_command()) {
        std::lock_guard<std::mutex> lock(mu);
        --in_flight;
        return R"({"return": {"pid": 42}})";
      }
      // The whole given timeout is spent, then nullopt reports no reply.
      std::this_thread::sleep_for(std::chrono::seconds(timeout_s));
      std::lock_guard<std::mutex> lock(mu);
      --in_flight;
      return std::nullopt;
    };
  }
};

// With about 2999 ms left, agent_call_limit(20, left) is 1, so the run call and every poll get 1 s
// instead of 20.
TEST(GuestCommand, DeadlineCutsEveryCallAndEndsTheWaitInTime) {
  HangingAgent agent;
  HypervisorLink link("test:///default", agent.fn());
  rig::LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  auto got = link.execute_command_on_domain(nullptr, tarn::guest_run_command(), 20, 1, 20,
                                            t0 + std::chrono::seconds(3));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got, HypervisorLink::guest_result(-1, ""));
  // Under 3.5 s means polling stopped once the time left no longer held a call, not after all 20
  // retries.
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  // At least the run call and one poll were made.
  ASSERT_GE(agent.timeouts.size(), 2u);
  for (int t : agent.timeouts) {
    EXPECT_GE(t, 1);
    EXPECT_LE(t, 1);  // 3 s left hold one call of 1 s taken twice over
  }
  EXPECT_NE(log.text().find("operation timed out after"), std::string::npos) << log.text();
}

// 1.5 s left is under two 1 s calls, so the limit is 0 and not even the run command is sent.
TEST(GuestCommand, NoCallThatCannotEndByTheDeadline) {
  HangingAgent agent;
  HypervisorLink link("test:///default", agent.fn());
  rig::LogCapture log;
  auto got = link.execute_command_on_domain(nullptr, tarn::guest_run_command(), 3, 1, 20,
                                            std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
  EXPECT_EQ(got, HypervisorLink::guest_result(-1, ""));
  EXPECT_TRUE(agent.timeouts.empty());
  EXPECT_NE(log.text().find("no time left to ask the guest"), std::string::npos);
}

// Every domain at once, each on its own thread; the answers come back in the
// domains' order, and silent guests cost one guest's time, not their sum.
TEST(GuestCommand, DomainsAreAskedSideBySide) {
  HangingAgent agent;
  // The run command hangs too, so each domain's only call takes its full limit.
  agent.answers_run = false;
  HypervisorLink link("test:///default", agent.fn());
  std::vector<virDomainPtr> domains(3, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  auto got =
      link.execute_on_domains(domains, tarn::guest_run_command(), 20, 1, 20, t0 + std::chrono::milliseconds(2500));
  EXPECT_EQ(got, std::vector<HypervisorLink::guest_result>(3, {-1, ""}));
  // All three calls were inside the agent at the same moment.
  EXPECT_EQ(agent.max_in_flight, 3);
  EXPECT_EQ(agent.timeouts, std::vector<int>(3, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));

  // Answers in order, whatever order the threads end in.
  std::map<virDomainPtr, std::string> outs;
  std::vector<virDomainPtr> keys;
  // Four distinct handle values 16, 32, 48 and 64, used only as keys; the agent divides by 16 to
  // get 1 to 4.
  for (uintptr_t i = 1; i <= 4; ++i) keys.push_back(reinterpret_cast<virDomainPtr>(i * 16));
  HypervisorLink by_domain("test:///default", [&](virDomainPtr d, const std::string& cmd,
                                                  int) -> std::optional<std::string> {
    const auto i = reinterpret_cast<uintptr_t>(d) / 16;
    if (cmd == tarn::guest_run_command()) return R"({"return": {"pid": 7}})";
    // Domain i sleeps 50*(5-i) ms, so domain 1 waits 200 ms and domain 4 waits 50 ms, and the
    // threads finish in reverse order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (5 - static_cast<int>(i))));
    // The exit code is the domain's number, so answers[i].first == i+1 shows each answer sits at
    // its domain's position.
    return R"({"return": {"exited": true, "exitcode": )" + std::to_string(i) + "}}";
  });
  auto answers = by_domain.execute_on_domains(keys, tarn::guest_run_command(), 3, 1, 5,
                                              std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_EQ(answers.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[static_cast<size_t>(i)].first, i + 1);
}

TEST(GuestCommand, FixedCommandTexts) {
  // Exact texts sent to the guest agent; the status command embeds the pid.
  EXPECT_EQ(tarn::guest_run_command(),
            R"({"execute": "guest-exec", "arguments": { "path": "/usr/bin/nvidia-smi", "arg": [ "-x", "-q" ], "capture-output": true }})");
  EXPECT_EQ(tarn::guest_status_command(42), R"({"execute": "guest-exec-status", "arguments": { "pid": 42}})");
}

// ---- the real libvirt: its test driver, and qemu:///system without libvirtd ----

TEST(LibvirtLink, TestDriverListsItsRunningDomain) {
  // libvirt's built-in test driver, which holds one running domain named "test".
  HypervisorLink link("test:///default");
  EXPECT_EQ(link.connect_to_hypervisor(), 1);
  // Connecting again while the connection is alive returns 1 and keeps it.
  EXPECT_EQ(link.connect_to_hypervisor(), 1);  // alive: kept
  auto doms = link.running_domains();
  ASSERT_TRUE(doms.has_value());
  ASSERT_EQ(doms->size(), 1u);
  EXPECT_EQ((*doms)[0].name, "test");
  // 1 is VIR_DOMAIN_RUNNING in libvirt's state enum.
  EXPECT_EQ((*doms)[0].state, 1);
  // The listed handles belong to the caller and are freed here.
  for (auto& d : *doms) virDomainFree(d.handle);
  EXPECT_EQ(link.error_count(), 0);
}

TEST(LibvirtLink, CloseForgetsTheConnectionAndAnotherUriCanBeOpened) {
  // Construction opens nothing; connected() stays false until connect_to_hypervisor.
  HypervisorLink link("qemu:///system");
  EXPECT_FALSE(link.connected());
  // A URI passed here replaces the one given at construction.
  EXPECT_EQ(link.connect_to_hypervisor("test:///default"), 1);
  EXPECT_TRUE(link.connected());
  link.close();
  EXPECT_FALSE(link.connected());
  // With no connection, running_domains returns nullopt, not an empty list.
  EXPECT_FALSE(link.running_domains().has_value());
  link.close();  // nothing held: nothing happens
  EXPECT_EQ(link.connect_to_hypervisor("test:///default"), 1);
  EXPECT_EQ(link.error_count(), 0);
}

TEST(LibvirtLink, FixtureListsOnlyRunningDomains) {
  // The fixture sets each domain's state through test:runstate; C.102 gets 5, VIR_DOMAIN_SHUTOFF,
  // and must not be listed.
  rig::TempDir dir("libvirt");
  ASSERT_FALSE(dir.path.empty());
  auto domain = [](const char* name, int state) {
    return std::string("<domain type='test'><name>") + name +
           "</name><memory>1024</memory><os><type>hvm</type></os><test:runstate>" + std::to_string(state) +
           "</test:runstate></domain>";
  };
  rig::write_file(dir.path + "/fixture.xml",
                  "<node xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>" + domain("C.101", 1) +
                      domain("C.102", 5) + domain("C.103", 1) + "</node>");
  HypervisorLink link("test://" + dir.path + "/fixture.xml");
  ASSERT_EQ(link.connect_to_hypervisor(), 1);
  auto doms = link.running_domains();
  ASSERT_TRUE(doms.has_value());
  std::vector<std::string> names;
  for (auto& d : *doms) {
    names.push_back(d.name);
    EXPECT_EQ(d.state, 1) << d.name;
    virDomainFree(d.handle);
  }
  std::sort(names.begin(), names.end());  // libvirt's order is its own
  EXPECT_EQ(names, (std::vector<std::string>{"C.101", "C.103"}));
}

// log_vir_error counts errors per link and, at the fifth and again the sixth, logs "too many
// libvirt errors" and reconnects.
TEST(LibvirtLink, TheFifthAndSixthErrorsForceOneReconnectEach) {
  HypervisorLink link("test:///default");
  ASSERT_EQ(link.connect_to_hypervisor(), 1);
  // A second connection used only to raise real libvirt errors, so log_vir_error has a last error
  // to report on this thread.
  virConnectPtr probe = virConnectOpen("test:///default");
  ASSERT_NE(probe, nullptr);
  auto one_error = [&] {
    // A real libvirt error on this thread.
    EXPECT_EQ(virDomainLookupByName(probe, "no-such-domain"), nullptr);
  };
  rig::LogCapture log;
  // Four errors are counted but cause no reconnect.
  for (int i = 0; i < 4; ++i) {
    one_error();
    link.log_vir_error("t: ");
  }
  EXPECT_EQ(link.error_count(), 4);
  EXPECT_EQ(log.text().find("too many libvirt errors"), std::string::npos);
  one_error();
  link.log_vir_error("t: ");
  EXPECT_EQ(link.error_count(), 5);
  // The prefix "t: " is followed by the message's own leading space, hence the double space.
  EXPECT_NE(log.text().find("t:  too many libvirt errors, attempting reconnect"), std::string::npos);
  EXPECT_TRUE(link.connected());  // reconnected
  one_error();
  link.log_vir_error("t: ");
  auto text = log.text();
  size_t first = text.find("too many libvirt errors");
  // A second occurrence after the first shows the sixth error reconnected again.
  EXPECT_NE(text.find("too many libvirt errors", first + 1), std::string::npos);
  EXPECT_TRUE(link.connected());
  virConnectClose(probe);
}

// A host without the library: the layer's usual failed connection, and no
// call that could reach a missing function.
TEST(LibvirtLink, MissingLibraryIsAnUnreachableHypervisor) {
  rig::LogCapture log;
  // A library that cannot be loaded yields nullptr and a log line naming the file.
  const tarn::LibvirtApi* none = tarn::load_libvirt("libvirt-missing.so.0", tarn::kLibvirtQemuLibrary);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(log.text().find("cannot load libvirt (libvirt-missing.so.0)"), std::string::npos) << log.text();
  EXPECT_EQ(tarn::load_libvirt("libvirt-missing.so.0", tarn::kLibvirtQemuLibrary), nullptr);
  // The default names load the real library, and the same pointer comes back as for the explicit
  // default names.
  EXPECT_NE(tarn::load_libvirt(), nullptr);
  EXPECT_EQ(tarn::load_libvirt(), tarn::load_libvirt(tarn::kLibvirtLibrary, tarn::kLibvirtQemuLibrary));

  // With a null api every call must still answer: connect returns 0 with the usual qemu warning,
  // and nothing else fails or is counted.
  HypervisorLink link("test:///default", {}, none);
  EXPECT_EQ(link.connect_to_hypervisor(), 0);
  EXPECT_NE(log.text().find("Unable to connect to qemu. VM functionality may be missing"), std::string::npos);
  EXPECT_FALSE(link.connected());
  EXPECT_FALSE(link.running_domains().has_value());
  link.log_vir_error("t: ");
  link.reset_last_error();
  link.free_domain(nullptr);
  EXPECT_EQ(link.execute_command_on_domain(nullptr, tarn::guest_run_command(), 3, 1, 2),
            HypervisorLink::guest_result(-1, ""));
  EXPECT_EQ(link.error_count(), 0);
}

TEST(LibvirtLink, UnreachableHypervisorChainStaysFlat) {
  HypervisorLink link("qemu:///system");
  rig::LogCapture log;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(link.connect_to_hypervisor(), 0);
  EXPECT_FALSE(link.connected());
  // Each failed connect counts at least one error, so eight calls pass the fifth-error threshold.
  EXPECT_GE(link.error_count(), 8);
  const std::string text = log.text();
  EXPECT_NE(text.find("Unable to connect to qemu. VM functionality may be missing"), std::string::npos);
  // From the fifth error on, each call forces at most one reconnect.
  size_t n = 0;
  for (size_t p = text.find("too many libvirt errors"); p != std::string::npos;
       p = text.find("too many libvirt errors", p + 1))
    ++n;
  EXPECT_GE(n, 1u);
  // At least one reconnect was forced, and no more than one per call, so failing reconnects do not
  // set off further ones.
  EXPECT_LE(n, 8u);
  EXPECT_FALSE(link.running_domains().has_value());
}

}  // namespace
