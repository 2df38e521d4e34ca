#include "instances/setup_scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/fileutil.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kStandins = std::string(OSTRID_SOURCE_DIR) + "/tests/instances/data/setup";

// Builds a minimal container record for the script generators. The default name "C.77" matters:
// the direct-notebook test expects "instance_id=77", the digits after "C.", in the certificate
// request URL.
tarn::Container instance(const std::string& runtype, int first = 40000, int last = 40099,
                         const std::string& name = "C.77") {
  tarn::Container c;
  c.name_ = name;
  c.image_runtype_ = runtype;
  c.port_first_ = first;
  c.port_last_ = last;
  return c;
}

using rig::read_file;
using rig::write_file;

// Splits on '\n' with std::getline, so a trailing newline adds no empty element. "a\nb\n" gives
// {"a","b"}, "a\n\nb" gives {"a","","b"}, and "" gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search restarts one character past each hit, so overlapping matches count: count("aaa",
  // "aa") is 2.
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------- launch head

TEST(SetupScripts, HeadOfAnSshInstance) {
  const std::string head = tarn::get_setup_script2(instance("ssh"));
  // rfind(x, 0) == 0 means the head starts with x: a newline, then the label assignment as its
  // first command.
  EXPECT_EQ(head.rfind("\nTARN_CONTAINERLABEL=C.77;\n", 0), 0u);
  // Fixes the order: the port range and label go into .bashrc before the first-boot guard on
  // /root/hasbooted.
  EXPECT_THAT(head, HasSubstr("\necho DIRECT_PORT_START=40000 >> /root/.bashrc;\n"
                              "echo DIRECT_PORT_END=40099 >> /root/.bashrc;\n"
                              "echo TARN_CONTAINERLABEL=C.77 >> /root/.bashrc;\n"
                              "date;\n"
                              "if [ ! -e /root/hasbooted ]; then\n"));
  // Install commands end in "&& break", which is how the retry loops stop on the first success.
  EXPECT_THAT(head, HasSubstr("openssh-server tmux wget curl less locales sudo "
                              "software-properties-common && break"));
  EXPECT_THAT(head, HasSubstr("-y git rsync && break"));
  EXPECT_THAT(head, HasSubstr("fi;\ntouch /root/hasbooted;\n"));
  EXPECT_THAT(head, Not(HasSubstr("PIP")));
  // No bash brace range such as {0..N} may appear; the retry loops are written without one.
  EXPECT_THAT(head, Not(HasSubstr("{0..")));
}

TEST(SetupScripts, HeadOfAJupyterInstanceNeedsPip) {
  const std::string head = tarn::get_setup_script2(instance("jupyter"));
  // The jupyter head calls pip and python through the $PIP and $PYTHON variables, quoted as whole
  // words.
  EXPECT_THAT(head, HasSubstr("\"$PIP\" install bash_kernel;"));
  EXPECT_THAT(head, HasSubstr("\"$PYTHON\" -m bash_kernel.install;"));
  // The marker pair is whole only in what the launch prints, so a search of
  // instance logs never matches the script text itself.
  EXPECT_THAT(head, HasSubstr("echo 'TARN_''DETAIL:' 'Pip setup failed, jupyter not available for "
                              "this tag.' 'END_''TARN_''DETAIL';\n\texit 1;"));
  EXPECT_THAT(head, Not(HasSubstr("TARN_DETAIL")));
}

TEST(SetupScripts, NamesThatAreNoInstanceNamesNeverBecomeScript) {
  // Cases: shell separators, trailing space, no digits after "C.", no "C." prefix at all, an
  // embedded newline, and the empty string. Each one must make both generators throw before any
  // script text is built.
  for (const char* bad : {"C.1;reboot", "C.1 ", "C.", "x", "C.1\nreboot", ""}) {
    auto c = instance("jupyter_direc", 40000, 40099, bad);
    EXPECT_THROW(tarn::get_setup_script2(c), std::invalid_argument) << bad;
    EXPECT_THROW(tarn::compose_launch_script(c, "console.example"), std::invalid_argument) << bad;
  }
}

// ------------------------------------------------------ notebooks and the tail

TEST(SetupScripts, NotebookModeByRunTypeAndPorts) {
  // The mode follows both run type and port_first. "jupyter_direc" with first -1 drops back to
  // "proxied", while "jupyter_direct" with first 0 stays "direct", so only a negative first port
  // turns off the direct mode here.
  struct {
    const char* runtype;
    int first;
    const char* mode;  // "", "proxied" or "direct"
  } cases[] = {
      {"ssh", 40000, ""},
      {"args", 40000, ""},
      {"jupyter", 40000, "proxied"},
      {"jupyter_proxy", 40000, "proxied"},
      {"jupyter_direc", 40000, "direct"},
      {"jupyter_direct", 0, "direct"},
      {"jupyter_direc", -1, "proxied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtype + std::string(" ") + std::to_string(c.first));
    const std::string block = tarn::launch_notebook_block(instance(c.runtype, c.first), "console.example");
    const std::string mode = c.mode;
    if (mode.empty()) {
      // Run types that are not notebooks add nothing to the launch.
      EXPECT_EQ(block, "");
    } else if (mode == "proxied") {
      EXPECT_THAT(block, HasSubstr("while [ ! -s /etc/forward_port2 ]; do sleep 1; done;"));
      EXPECT_THAT(block, HasSubstr("--ip=127.0.0.1 --port=8080"));
      EXPECT_THAT(block, HasSubstr("App.base_url=/jm/$(cat /etc/forward_id)/$fwd_port/"));
      EXPECT_THAT(block, Not(HasSubstr("sign_cert")));
    } else {
      // The direct notebook posts its CSR to the console host given as argument. The instance_id
      // is the number from the record name, 77 for "C.77".
      EXPECT_THAT(block,
                  HasSubstr("\tcurl --header 'Content-Type: application/octet-stream' --data-binary "
                            "@//etc/instance.csr -X POST "
                            "https://console.example/api/v0/sign_cert/?instance_id=77 > "
                            "/etc/instance.crt;\n"));
      EXPECT_THAT(block, HasSubstr("--ip=0.0.0.0 --port=8080"));
      EXPECT_THAT(block, Not(HasSubstr("forward_port2")));
    }
    // Never an empty token: without JUPYTER_TOKEN the notebook picks its own.
    EXPECT_THAT(block, Not(HasSubstr("token=\"$JUPYTER_TOKEN\"")));
  }
}

TEST(SetupScripts, ForwardingTail) {
  // With no ports or a single port the forwarding tail is empty.
  EXPECT_EQ(tarn::getstr_launch_sshd_fwd(false, {}), "");
  EXPECT_EQ(tarn::getstr_launch_sshd_fwd(false, {"22"}), "");
  const std::string tail = tarn::getstr_launch_sshd_fwd(false, {"22", "8080"});
  // The boolean argument makes no difference to the tail for these two ports.
  EXPECT_EQ(tail, tarn::getstr_launch_sshd_fwd(true, {"22", "8080"}));
  // Port i of the list is forwarded from $((src_port+i)), so "22" gets src_port+0 and "8080" gets
  // src_port+1. The double space after the key path is part of the generated text.
  const std::string ssh =
      "ssh -i /etc/forward_key  -R \\*:$((src_port+0)):localhost:22 -R "
      "\\*:$((src_port+1)):localhost:8080 -N -o TCPKeepAlive=yes -o ServerAliveInterval=10 -o "
      "ServerAliveCountMax=2 $(cat /etc/forward_host) -o UserKnownHostsFile=/dev/null -o "
      "StrictHostKeyChecking=no -o ConnectTimeout=10 -o RequestTTY=no -o ExitOnForwardFailure=yes "
      ">> /var/log/ssh_proxy.log; ";
  // The exact command text occurs twice: once after "echo", which writes it to the proxy log, and
  // once as the command itself.
  EXPECT_EQ(count(tail, ssh), 2u);
  EXPECT_THAT(tail, HasSubstr("echo " + ssh));
  // sshd sends its log to the standard output of process 1.
  EXPECT_THAT(tail, HasSubstr("/usr/sbin/sshd -E /proc/1/fd/1; "));
  // echo -n writes the port without a newline, which the engine test checks by reading the file
  // back exactly.
  EXPECT_THAT(tail, HasSubstr("echo -n $src_port > /etc/forward_port2;"));
}

TEST(SetupScripts, ComposedLaunchScript) {
  const std::string console = "console.example";
  auto ssh = instance("ssh");
  // For the ssh type the notebook block is left out of the expectation because it is empty for
  // that type; ports go as {"22","8080"} with false.
  EXPECT_EQ(tarn::compose_launch_script(ssh, console),
            tarn::get_setup_script2(ssh) + tarn::launch_body() +
                tarn::getstr_launch_sshd_fwd(false, {"22", "8080"}));
  auto proxy = instance("jupyter_proxy");
  // Notebook types put "8080" first and pass true, so the first tunnel port (src_port+0) serves
  // the notebook.
  EXPECT_EQ(tarn::compose_launch_script(proxy, console),
            tarn::get_setup_script2(proxy) + tarn::launch_body() +
                tarn::launch_notebook_block(proxy, console) +
                tarn::getstr_launch_sshd_fwd(true, {"8080", "22"}));
  // forward_ports decides the port order per run type; every jupyter type gets "8080" first.
  EXPECT_EQ(tarn::forward_ports(instance("jupyter_direc")), (std::vector<std::string>{"8080", "22"}));
  EXPECT_EQ(tarn::forward_ports(instance("args")), (std::vector<std::string>{"22", "8080"}));
  // The body sends both streams of rc.local to the on-start log.
  EXPECT_THAT(tarn::launch_body(),
              HasSubstr("( ( ( bash /etc/rc.local >> /var/log/onstart.log 2>&1; bash /root/onstart.sh "
                        "|& tee -a /var/log/onstart.log ) & ) & );"));
}

// Only a syntax check: bash -n parses the script without running it. A console address with a port
// checks that the colon survives in the generated text.
TEST(SetupScripts, LaunchScriptsParseWithBash) {
  rig::TempDir tmp("launch-syntax");
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  const std::pair<const char*, int> types[] = {{"ssh", 40000},          {"args", 40000},
                                               {"jupyter", 40000},      {"jupyter_proxy", 40000},
                                               {"jupyter_direc", 40000}, {"jupyter_direc", -1}};
  for (const auto& [runtype, first] : types) {
    const std::string path = dir + "/launch.sh";
    write_file(path, tarn::compose_launch_script(instance(runtype, first), "console.example:8443"));
    std::string out;
    // rig::sh returns the exit status and captures the combined output, which is printed on
    // failure.
    EXPECT_EQ(rig::sh("bash -n " + path + " 2>&1", &out), 0) << runtype << ": " << out;
  }
}

TEST(SetupScripts, ForwardId) {
  // forward_id needs a leading '/' and at least three path pieces and returns the second piece.
  // "/jm/5678/x" gives "5678", "/jm/5678" has only two pieces and gives "", and so does a path
  // without a leading slash.
  const std::pair<const char*, const char*> cases[] = {
      {"/jm/5678/x", "5678"}, {"/jupyter/abc/lab", "abc"}, {"/jm/abc/xyz/more", "abc"},
      {"jm/5678", ""},        {"/jm/5678", ""},            {"", ""},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(tarn::forward_id(path), id) << path;
}

TEST(SetupScripts, ConsoleHost) {
  using cfg_t = std::map<std::string, std::string>;
  // Missing or empty webserver_addr, or a value with shell characters such as ';', ' ', '$' or
  // '(', falls back to DEFAULT_CONSOLE_HOST. A host:port value passes unchanged.
  EXPECT_EQ(tarn::console_host(cfg_t{}), tarn::DEFAULT_CONSOLE_HOST);
  EXPECT_EQ(tarn::console_host(cfg_t{{"webserver_addr", ""}}), tarn::DEFAULT_CONSOLE_HOST);
  EXPECT_EQ(tarn::console_host(cfg_t{{"webserver_addr", "console.example"}}), "console.example");
  EXPECT_EQ(tarn::console_host(cfg_t{{"webserver_addr", "10.0.0.5:8443"}}), "10.0.0.5:8443");
  EXPECT_EQ(tarn::console_host(cfg_t{{"webserver_addr", "x; reboot"}}), tarn::DEFAULT_CONSOLE_HOST);
  EXPECT_EQ(tarn::console_host(cfg_t{{"webserver_addr", "$(id)"}}), tarn::DEFAULT_CONSOLE_HOST);
}

// ---------------------------------------------------------- Dockerfile fragment

TEST(SetupScripts, FragmentByRunType) {
  const std::string ssh = tarn::get_setup_script(instance("ssh"));
  const std::string jup = tarn::get_setup_script(instance("jupyter"));
  for (const auto* f : {&ssh, &jup}) {
    // A fragment starts and ends with a newline, so it can be pasted between other Dockerfile
    // lines.
    EXPECT_EQ(f->front(), '\n');
    EXPECT_EQ(f->back(), '\n');
    EXPECT_EQ(f->rfind("\nUSER root\nRUN mkdir -p /tmp; chmod 1777 /tmp; exit 0;\n", 0), 0u);
    EXPECT_THAT(*f, Not(HasSubstr("{0..")));
    // Every RUN ends in something that cannot fail the build.
    for (const auto& l : lines(*f)) {
      if (l.rfind("RUN ", 0) != 0) continue;
      // A RUN line passes when it ends in "exit 0" or "exit 0;", or when it carries the fixed
      // apt-get update fallback echo.
      bool safe = l.size() >= 6 && (l.substr(l.size() - 6) == "exit 0" ||
                                    l.substr(l.size() - 7) == "exit 0;" ||
                                    l.find("|| echo 'V220614a: error during apt-get update!';") !=
                                        std::string::npos);
      EXPECT_TRUE(safe) << l;
    }
  }
  EXPECT_THAT(ssh, Not(HasSubstr("python3-pip")));
  EXPECT_THAT(ssh, Not(HasSubstr("install jupyter")));
  EXPECT_THAT(ssh, Not(HasSubstr("ENTRYPOINT")));
  EXPECT_THAT(jup, HasSubstr("-y python3-pip && break"));
  EXPECT_THAT(jup, HasSubstr("install jupyter tornado notebook jupyterlab bash_kernel"));
  // The jupyter fragment carries both an unpinned and a version-pinned install command.
  EXPECT_THAT(jup, HasSubstr("install jupyter tornado==5.1.1 notebook==5.7.5 jupyterlab==2 bash_kernel"));
  EXPECT_THAT(jup, HasSubstr("\nSHELL [\"/bin/bash\", \"-c\"]\n"));
  // The fragment's last line is LAUNCH_ENTRYPOINT followed by one newline.
  EXPECT_EQ(jup.substr(jup.size() - tarn::LAUNCH_ENTRYPOINT.size() - 1), tarn::LAUNCH_ENTRYPOINT + "\n");
  // pip before the sshd set-up, the notebook after it.
  EXPECT_LT(jup.find("python3-pip"), jup.find("StrictModes"));
  EXPECT_GT(jup.find("SHELL ["), jup.find("StrictModes"));
}

// Docker runs RUN lines with /bin/sh; the retries must really repeat there.
TEST(SetupScripts, InstallRetriesLoopUnderPlainSh) {
  rig::TempDir tmp("retry-loop");
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  ::mkdir((dir + "/bin").c_str(), 0755);
  // The fake apt-get appends one line per call to the calls file. It exits 0 once the call count
  // reaches SUCCEED_AT, and exits 100 otherwise, always when SUCCEED_AT is empty.
  write_file(dir + "/bin/apt-get",
      "#!/bin/sh\necho x >> " + dir + "/calls\n"
      "[ -n \"$SUCCEED_AT\" ] && [ $(wc -l < " + dir + "/calls) -ge \"$SUCCEED_AT\" ] && exit 0\nexit 100\n");
  // The fake sleep returns at once, so a run through all retries costs no real waiting.
  write_file(dir + "/bin/sleep", "#!/bin/sh\nexit 0\n");
  ::chmod((dir + "/bin/apt-get").c_str(), 0755);
  ::chmod((dir + "/bin/sleep").c_str(), 0755);

  // The host's /bin/sh (dash here); busybox ash, which runs sleep as a
  // builtin, is covered by the image build below.
  std::vector<std::string> shells = {"/bin/sh"};
  const std::string frag = tarn::get_setup_script(instance("jupyter"));
  std::vector<std::pair<std::string, int>> loops;  // RUN text, tries
  for (const auto& l : lines(frag)) {
    // The expected try counts are 31 for the tools install and 11 for the pip install. substr(4)
    // drops the "RUN " prefix so the text can run as a shell script.
    if (l.find("apt-get install --no-install-recommends -y openssh-server") != std::string::npos)
      loops.emplace_back(l.substr(4), 31);
    if (l.find("-y python3-pip") != std::string::npos) loops.emplace_back(l.substr(4), 11);
  }
  // Exactly one loop of each kind must be found, or the counts below would test the wrong lines.
  ASSERT_EQ(loops.size(), 2u);
  for (const auto& shell : shells) {
    for (const auto& [text, tries] : loops) {
      // 0 leaves SUCCEED_AT empty, so every call fails and the loop must use all its tries. 3
      // makes the third call succeed.
      for (int succeed_at : {0, 3}) {
        SCOPED_TRACE(shell + " tries " + std::to_string(tries) + " succeed at " +
                     std::to_string(succeed_at));
        ::unlink((dir + "/calls").c_str());
        // The calls file was removed just above, so each run counts from zero.
        write_file(dir + "/run.sh", text + "\n");
        std::string env = "PATH=" + dir + "/bin:/usr/bin:/bin SUCCEED_AT=" +
                          (succeed_at ? std::to_string(succeed_at) : std::string());
        // The loop must exit 0 even when every try fails, because the RUN line must not fail the
        // build.
        EXPECT_EQ(rig::sh("env " + env + " " + shell + " " + dir + "/run.sh >/dev/null 2>&1"), 0);
        // Worked numbers: tries 31 with succeed_at 0 gives 31 lines, and succeed_at 3 gives 3
        // lines for either loop.
        EXPECT_EQ(lines(read_file(dir + "/calls")).size(),
                  static_cast<size_t>(succeed_at ? succeed_at : tries));
      }
    }
  }
}

// ------------------------------------------------------------- on the engine

std::string out_of(const std::string& cmd) {
  // The exit status is dropped; callers only compare the output.
  std::string out;
  rig::sh(cmd, &out);
  return out;
}

using rig::trimmed;

// Waits (bounded) until a file that a background job writes appears.
bool wait_for(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Polls every 50 ms until the deadline and returns false if the file never appears.
    if (tarn::path_exists(path.c_str())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// An instance of the bash test image with a host directory at /t and the
// stand-ins of tests/instances/data/setup in /usr/local/bin.
struct ScriptInstance {
  // Declaration order matters: the temporary directory, and dir bound to its path, exist before
  // instance is built with "-v dir:/t", because members start in declaration order.
  rig::TempDir host_dir{"setup-instance"};
  const std::string& dir = host_dir.path;
  rig::SleepingInstance instance;
  const std::string& name = instance.name;
  // env is extra docker options for the instance, such as -e settings. standins names files under
  // kStandins to install.
  explicit ScriptInstance(const std::string& env = "", const std::vector<std::string>& standins = {})
      : instance(rig::get("OSTRID_TEST_IMAGE_BASH"), "-v " + dir + ":/t " + env) {
    ::chmod(dir.c_str(), 0777);
    ::mkdir((dir + "/bin").c_str(), 0755);
    for (const auto& s : standins) rig::sh("cp " + kStandins + "/" + s + " " + dir + "/bin/");
    // Errors are silenced and the command ends in true, so an empty bin directory does not fail
    // the set-up.
    exec("mkdir -p /usr/local/bin /var/log && cp /t/bin/* /usr/local/bin/ 2>/dev/null; "
         "chmod 0755 /usr/local/bin/* 2>/dev/null; true");
  }
  int exec(const std::string& cmd, std::string* out = nullptr, const std::string& opts = "") {
    // cmd is wrapped in single quotes for sh -c, so it must not contain a single quote itself.
    // opts go before the container name as docker exec options.
    return rig::sh("docker exec " + opts + " " + name + " sh -c '" + cmd + "' 2>&1", out);
  }
  std::string cat(const std::string& path) {
    std::string out;
    rig::sh("docker exec " + name + " cat " + path + " 2>/dev/null", &out);
    return out;
  }
  // Runs a script text with bash in the instance.
  int run(const std::string& script, std::string* out = nullptr, const std::string& opts = "") {
    // The script goes into the shared host directory and runs as /t/script.sh. Each call
    // overwrites the previous script.
    write_file(dir + "/script.sh", script);
    return rig::sh("docker exec " + opts + " " + name + " bash /t/script.sh 2>&1", out);
  }
};

struct BuiltImage {
  rig::TempDir context{"setup-build"};
  const std::string& dir = context.path;
  rig::DockerGuard made;
  std::string tag;
  // Stays -1 until the build has run, then holds the exit status of docker build.
  int status = -1;
  std::string log;
  BuiltImage(const std::string& fragment, bool fail_twice) {
    tag = "ostrid-test/setup-layer-" + std::to_string(rig::unique_instance_number()) + ":1";
    // The tag is handed to the DockerGuard as soon as it is chosen, before the build runs.
    made.image(tag);
    rig::sh("cp " + kStandins + "/apt-get " + dir + "/apt-get && chmod 0755 " + dir + "/apt-get");
    // With fail_twice, "2" is written to /tmp/apt-fail-first ahead of the fragment. The ssh build
    // test then expects two failed install calls before the one that succeeds.
    write_file(dir + "/Dockerfile", "FROM " + rig::get("OSTRID_TEST_IMAGE_BASH") +
                                 "\nCOPY apt-get /usr/local/bin/apt-get\n" +
                                 (fail_twice ? "RUN echo 2 > /tmp/apt-fail-first\n" : "") + fragment +
                                 tarn::LAUNCH_ENTRYPOINT);
    // -q keeps the build output short. Everything the build prints is kept in log for failure
    // messages.
    status = rig::sh("docker build -q -t " + tag + " " + dir + " 2>&1", &log);
  }
  std::string cat(const std::string& path) {
    // Overrides the entrypoint so the file is read without running the launch script.
    return out_of("docker run --rm --entrypoint cat " + tag + " " + path + " 2>&1");
  }
};

TEST(SetupScriptsRig, SshFragmentBuildsOffline) {
  REQUIRE_RIG();
  BuiltImage img(tarn::get_setup_script(instance("ssh")), true);
  ASSERT_EQ(img.status, 0) << img.log;
  // The tools install failed twice and was tried again under the image's sh.
  auto calls = lines(img.cat("/tmp/apt-calls"));
  // Four calls: the update, two failed installs, and the install that succeeded.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "update");
  // The image fragment installs git and rsync in the same command as the other tools.
  EXPECT_THAT(calls[3], HasSubstr("openssh-server tmux git wget curl less locales sudo "
                                  "software-properties-common rsync"));
  EXPECT_EQ(img.cat("/etc/ssh/sshd_config"),
            "StrictModes no\nPort 22\nClientAliveInterval 10\nClientAliveCountMax 2\nUsePAM no\n"
            "PasswordAuthentication no\nChallengeResponseAuthentication no\nBanner /etc/banner\n"
            "LogLevel VERBOSE\n");
  auto banner = lines(img.cat("/etc/banner"));
  ASSERT_EQ(banner.size(), 2u);
  EXPECT_THAT(banner[0], HasSubstr("try again after a few seconds"));
  EXPECT_EQ(banner[1], "Have fun!");
  auto bashrc = lines(img.cat("/root/.bashrc"));
  ASSERT_GE(bashrc.size(), 3u);
  // At login the label is read from ~/.tarn_containerlabel, not from a value baked into the image.
  EXPECT_EQ(bashrc[0], "TARN_CONTAINERLABEL=\"$(cat ~/.tarn_containerlabel)\"");
  EXPECT_EQ(bashrc[1],
            "PS1='\\[\\e]0;\\u@${TARN_CONTAINERLABEL}: \\w\\a\\]\\[\\e[01;34m\\]\\u\\[\\e[00m\\]@"
            "\\[\\e[01;36m\\]${TARN_CONTAINERLABEL}\\[\\e[00m\\]:\\[\\e[01;37m\\]\\w\\[\\e[00m\\]\\$ '");
  EXPECT_THAT(img.cat("/root/.bashrc"),
              HasSubstr("tmux attach-session -t ssh_tmux || tmux new-session -s ssh_tmux; exit\n"));
  // bash -n checks that the .bashrc built by the fragment parses.
  EXPECT_EQ(rig::sh("docker run --rm --entrypoint bash " + img.tag + " -n /root/.bashrc"), 0);
  EXPECT_THAT(out_of("docker inspect -f '{{json .Config.Entrypoint}}' " + img.tag),
              HasSubstr("bash /.launch"));
}

TEST(SetupScriptsRig, JupyterFragmentBuildsOffline) {
  REQUIRE_RIG();
  BuiltImage img(tarn::get_setup_script(instance("jupyter")), false);
  ASSERT_EQ(img.status, 0) << img.log;
  auto calls = img.cat("/tmp/apt-calls");
  EXPECT_THAT(calls, HasSubstr("install --no-install-recommends -y python3-pip\n"));
  // No python in the test image: the setuptools of python 2 are asked for,
  // and the pip steps find nothing and pass.
  EXPECT_THAT(calls, HasSubstr("install -y python-setuptools\n"));
  // Only the python 2 setuptools may be asked for when the image has no python.
  EXPECT_THAT(calls, Not(HasSubstr("python3-setuptools")));
  EXPECT_THAT(img.cat("/etc/ssh/sshd_config"), HasSubstr("LogLevel VERBOSE"));
}

TEST(SetupScriptsRig, LaunchHeadAndBodyOnFirstAndLaterBoots) {
  REQUIRE_RIG();
  // EXTRA_COMMANDS and CONTAINER_API_KEY come in as instance environment, as the launch head
  // expects them.
  ScriptInstance c("-e 'EXTRA_COMMANDS=echo extra-ran > /tmp/extra_ran' -e CONTAINER_API_KEY=k123",
                   {"apt-get"});
  // rc.local writes one line to stdout and one to stderr. forward_port2 is created so the test can
  // see the head remove it.
  c.exec("printf \"%s\\n\" \"echo rc-out\" \"echo rc-err >&2\" > /etc/rc.local; echo 1 > /etc/forward_port2");
  auto rec = instance("ssh", 40000, 40099, c.name);
  const std::string script = tarn::get_setup_script2(rec) + tarn::launch_body();
  std::string out;
  EXPECT_EQ(c.run(script, &out), 0) << out;

  EXPECT_EQ(lines(c.cat("/tmp/apt-calls")).size(), 3u);
  EXPECT_EQ(c.exec("test -e /root/hasbooted"), 0);
  // test -e exits 1 because the head deleted /etc/forward_port2.
  EXPECT_EQ(c.exec("test -e /etc/forward_port2"), 1);
  EXPECT_EQ(c.cat("/root/.bashrc"),
            "DIRECT_PORT_START=40000\nDIRECT_PORT_END=40099\nTARN_CONTAINERLABEL=" + c.name + "\n");
  EXPECT_EQ(c.cat("/root/.tarn_containerlabel"), c.name + "\n");
  EXPECT_EQ(c.cat("/root/.tarn_api_key"), "k123\n");
  EXPECT_EQ(c.cat("/tmp/extra_ran"), "extra-ran\n");
  // The extra commands ran, but their temporary script file is gone afterwards.
  EXPECT_EQ(c.exec("test -e /tmp/extra_commands.sh"), 1);
  EXPECT_EQ(c.cat("/root/onstart.sh"),
            "#!/bin/bash\n# This file is run on instance start. Output in /var/log/onstart.log\n\n");
  // rc.local runs in the background; both of its streams reach the log.
  for (int i = 0; i < 300 && count(c.cat("/var/log/onstart.log"), "rc-") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(c.cat("/var/log/onstart.log"), HasSubstr("rc-out"));
  EXPECT_THAT(c.cat("/var/log/onstart.log"), HasSubstr("rc-err"));

  // A later boot skips the installs and adds the bashrc lines again.
  EXPECT_EQ(c.run(script, &out), 0) << out;
  // The call count is unchanged at three, because /root/hasbooted now exists and the installs are
  // skipped.
  EXPECT_EQ(lines(c.cat("/tmp/apt-calls")).size(), 3u);
  // The .bashrc lines are appended again on each boot, so after two runs the port line appears
  // twice.
  EXPECT_EQ(count(c.cat("/root/.bashrc"), "DIRECT_PORT_START=40000\n"), 2u);
}

TEST(SetupScriptsRig, JupyterHeadStopsTheLaunchWithoutPip) {
  REQUIRE_RIG();
  ScriptInstance c("", {"apt-get"});
  c.exec("touch /root/hasbooted");
  std::string out;
  // The head must exit 1 before "echo launched" can run.
  EXPECT_EQ(c.run(tarn::get_setup_script2(instance("jupyter", 1, 2, c.name)) + "echo launched\n", &out), 1);
  EXPECT_THAT(out, HasSubstr("TARN_DETAIL: Pip setup failed, jupyter not available for this tag. "
                             "END_TARN_DETAIL"));
  EXPECT_THAT(out, Not(HasSubstr("launched")));
}

TEST(SetupScriptsRig, JupyterHeadInstallsTheKernelWithPip) {
  REQUIRE_RIG();
  ScriptInstance c("", {"apt-get", "pip", "python3"});
  c.exec("touch /root/hasbooted");
  std::string out;
  EXPECT_EQ(c.run(tarn::get_setup_script2(instance("jupyter", 1, 2, c.name)), &out), 0) << out;
  EXPECT_EQ(c.cat("/tmp/py-calls"), "pip install bash_kernel\npython3 -m bash_kernel.install\n");
}

TEST(SetupScriptsRig, ForwardingTailKeepsTheTunnelAndForwardPort2) {
  REQUIRE_RIG();
  ScriptInstance c("", {"ssh", "sleep"});
  // The forwarding tail reads these files for the tunnel port, host and key.
  c.exec("echo 40123 > /etc/forward_port; echo tunnel@fwd.example > /etc/forward_host; "
         "echo KEY > /etc/forward_key");
  write_file(c.dir + "/tail.sh", tarn::getstr_launch_sshd_fwd(false, {"22", "8080"}));
  rig::sh("docker exec -d -w /t " + c.name + " bash /t/tail.sh");
  ASSERT_TRUE(wait_for(c.dir + "/ssh-up"));

  auto args = lines(read_file(c.dir + "/ssh-args-1"));
  const std::vector<std::string> want = {
      "-i", "/etc/forward_key", "-R", "*:40123:localhost:22", "-R", "*:40124:localhost:8080", "-N",
      "-o", "TCPKeepAlive=yes", "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=2",
      "tunnel@fwd.example", "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no",
      "-o", "ConnectTimeout=10", "-o", "RequestTTY=no", "-o", "ExitOnForwardFailure=yes"};
  // One argument per line. src_port 40123 gives *:40123 for port 22 and *:40124 for port 8080.
  EXPECT_EQ(args, want);
  // While a tunnel runs, forward_port2 holds its port without a newline; when
  // it ends the file goes, and the next tunnel takes the port then written.
  EXPECT_EQ(read_file(c.dir + "/fp2-at-ssh-1"), "40123");
  EXPECT_EQ(lines(read_file(c.dir + "/sleep-saw")).at(0), "absent");
  EXPECT_EQ(read_file(c.dir + "/fp2-at-ssh-2"), "40200");
  EXPECT_THAT(read_file(c.dir + "/ssh-args-2"), HasSubstr("*:40200:localhost:22\n-R\n*:40201:localhost:8080\n"));
  EXPECT_EQ(c.cat("/etc/forward_port2"), "40200");
  EXPECT_EQ(c.cat("/etc/ports.log"), "40123\n");
  EXPECT_EQ(read_file(c.dir + "/ports.log"), "40123\n40200\n");
  // The echoed copy in the log has the backslash and double space removed by the shell and the
  // port arithmetic expanded: \*:$((src_port+0)) becomes *:40123.
  EXPECT_THAT(c.cat("/var/log/ssh_proxy.log"),
              HasSubstr("ssh -i /etc/forward_key -R *:40123:localhost:22 -R *:40124:localhost:8080 -N"));
}

TEST(SetupScriptsRig, ProxiedNotebook) {
  REQUIRE_RIG();
  ScriptInstance c("", {"jupyter"});
  // printf writes 40123 without a newline, the form the forwarding tail leaves in the file.
  c.exec("printf 40123 > /etc/forward_port2; echo 5678 > /etc/forward_id");
  // The console host "x" goes unused in proxied mode.
  const std::string block = tarn::launch_notebook_block(instance("jupyter_proxy", 1, 2, c.name), "x");

  // No token given: the option is left out, the notebook makes its own.
  c.run(block, nullptr, "-e JUPYTER_TYPE=Lab -e JUPYTER_DIR=/tmp -e JUPYTER_TOKEN=");
  ASSERT_TRUE(wait_for(c.dir + "/jupyter-args"));
  EXPECT_EQ(trimmed(read_file(c.dir + "/jupyter-pwd")), "/tmp");
  const std::vector<std::string> want = {
      "lab", "--ip=127.0.0.1", "--port=8080", "--LabApp.base_url=/jm/5678/40123/", "--allow-root",
      "--LabApp.tornado_settings={'headers': {'Content-Security-Policy': \"frame-ancestors 'self' "
      "https://*.tarnix.net\"}}",
      "--LabApp.quit_button=False", "--LabApp.open_browser=False",
      "--LabApp.allow_remote_access=True", "--LabApp.trust_xheaders=True"};
  // The base URL is /jm/<forward_id>/<forward_port2>/, here /jm/5678/40123/.
  EXPECT_EQ(lines(read_file(c.dir + "/jupyter-args")), want);

  ::unlink((c.dir + "/jupyter-args").c_str());
  c.run(block, nullptr, "-e 'JUPYTER_TOKEN=s3cret value'");
  ASSERT_TRUE(wait_for(c.dir + "/jupyter-args"));
  auto args = lines(read_file(c.dir + "/jupyter-args"));
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], "notebook");
  // Without JUPYTER_TYPE the notebook is started, and a token with a space stays one argument.
  EXPECT_THAT(args, ::testing::Contains("--NotebookApp.token=s3cret value"));
}

TEST(SetupScriptsRig, DirectNotebookRequestsItsCertificate) {
  REQUIRE_RIG();
  ScriptInstance c("", {"jupyter", "openssl", "curl"});
  auto rec = instance("jupyter_direc", 40000, 40099, c.name);
  c.run(tarn::launch_notebook_block(rec, "console.example:8443"), nullptr, "-e JUPYTER_TOKEN=t0k");
  ASSERT_TRUE(wait_for(c.dir + "/jupyter-args"));
  // The instance_id is the name after its "C." prefix, and the port in the console address is kept
  // in the URL.
  EXPECT_EQ(lines(read_file(c.dir + "/curl-args")),
            (std::vector<std::string>{"--header", "Content-Type: application/octet-stream",
                                      "--data-binary", "@//etc/instance.csr", "-X", "POST",
                                      "https://console.example:8443/api/v0/sign_cert/?instance_id=" +
                                          c.name.substr(2)}));
  EXPECT_EQ(c.cat("/etc/instance.crt"), "CERT\n");
  auto cnf = lines(c.cat("/etc/openssl-san.cnf"));
  // The SAN config has 15 lines, from "[req]" to the IP entry for 0.0.0.0.
  ASSERT_EQ(cnf.size(), 15u);
  EXPECT_EQ(cnf.front(), "[req]");
  EXPECT_EQ(cnf.back(), "IP.1   = 0.0.0.0");
  EXPECT_THAT(read_file(c.dir + "/openssl-args"), HasSubstr("-keyout\n/etc/instance.key\n-out\n/etc/instance.csr\n"));
  EXPECT_EQ(lines(read_file(c.dir + "/jupyter-args")),
            (std::vector<std::string>{"notebook", "--ip=0.0.0.0", "--port=8080",
                                      "--NotebookApp.open_browser=False", "--NotebookApp.token=t0k",
                                      "--NotebookApp.allow_remote_access=True",
                                      "--NotebookApp.allow_origin=*",
                                      "--NotebookApp.certfile=/etc/instance.crt",
                                      "--NotebookApp.keyfile=/etc/instance.key", "--allow-root"}));
}

TEST(SetupScriptsRig, PushesTheForwarderFilesAndTheLaunchScript) {
  REQUIRE_RIG();
  ScriptInstance c;
  rig::TempDir diag_dir("setup-diag");
  const std::string& diag = diag_dir.path;
  // Maps a file name to its path in the diagnostics directory, where the push helpers write their
  // host-side copies.
  auto diag_path = [&](const std::string& f) { return diag + "/" + f; };
  // The fields are host, port, path and key, in that order. The id pushed to the instance comes
  // from the path through forward_id.
  tarn::Forwarder fwd{"tunnel@fwd.example", 40123, "/jm/5678/x", "-----BEGIN KEY-----\nsecret\n"};

  tarn::push_ssh_forwarder(c.name, fwd, diag_path);
  // "/jm/5678/x" gives forward_id "5678", written without a newline.
  EXPECT_EQ(c.cat("/etc/forward_id"), "5678");
  EXPECT_EQ(c.cat("/etc/forward_host"), "tunnel@fwd.example");
  EXPECT_EQ(c.cat("/etc/forward_port"), "40123");
  EXPECT_EQ(c.cat("/etc/forward_key"), fwd.key_);
  std::string modes;
  c.exec("stat -c %a /etc/forward_id /etc/forward_host /etc/forward_port /etc/forward_key", &modes);
  // All four forwarder files must have mode 600 in the instance.
  EXPECT_EQ(modes, "600\n600\n600\n600\n");
  // The private key lives on the host only for the copy; the rest stay.
  EXPECT_FALSE(tarn::path_exists((diag + "/./forward_key_w_" + c.name).c_str()));
  EXPECT_EQ(read_file(diag + "/./forward_host_w_" + c.name), "tunnel@fwd.example");

  auto rec = instance("jupyter_direc", 40000, 40099, c.name);
  rec.forwarder_ = fwd;
  // A new port on the record must reach /etc/forward_port when the launch script is pushed.
  rec.forwarder_.port_ = 40200;
  tarn::push_launch_script(rec, "console.example", diag_path);
  // The pushed /.launch must equal the composed script for the same record and console host.
  EXPECT_EQ(c.cat("/.launch"), tarn::compose_launch_script(rec, "console.example"));
  EXPECT_EQ(c.cat("/etc/forward_port"), "40200");

  // A bad name reaches neither docker nor a file name.
  tarn::push_ssh_forwarder("C.1;touch /tmp/x", fwd, diag_path);
  rec.name_ = "../C.1";
  EXPECT_THROW(tarn::push_launch_script(rec, "console.example", diag_path), std::invalid_argument);
  // The five entries are those the valid pushes left, so neither bad-name call added a file.
  EXPECT_EQ(out_of("ls " + diag + " | wc -l"), "5\n");
}

}  // namespace
