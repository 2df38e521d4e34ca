// What the creation tests share: a GPU layer double with chosen device
// arguments and VM answer, a creation context whose streams and failure
// posts are caught, images pushed into the rig's registry behind its login,
// and a directory of recording stand-ins put first on the PATH.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "create/DockerContext.h"
#include "create/OstridCreate.h"
#include "create/create_args.h"
#include "create/create_steps.h"
#include "foundation/quote.h"
#include "tests/daemon/device_smi_double.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace creat_test {

// device_args gives "--env TEST_GPU_ARGS=<idxs>" (or nothing when
// `devices` is false); can_vm answers `can`.
class GpuDouble : public tarn::testing::DeviceSmiDouble {
 public:
  GpuDouble(int can = 1, bool devices = true) : DeviceSmiDouble({}, "nvidia", 2), can(can), devices(devices) {}
  std::optional<std::vector<std::string>> device_args(const std::vector<int>& idxs) override {
    if (!devices) return std::nullopt;
    std::string s;
    for (int i : idxs) s += (s.empty() ? "" : ",") + std::to_string(i);
    return std::vector<std::string>{"--env", "TEST_GPU_ARGS=" + s};
  }
  int can_vm() override { return can; }
  int can;
  bool devices;
};

// What the creation context sent: stream pieces by instance and the bodies
// of failure posts.
struct Caught {
  std::mutex m;
  std::map<std::string, std::string> streamed;
  std::vector<nlohmann::json> posts;
  std::string of(const std::string& name) {
    std::lock_guard<std::mutex> l(m);
    return streamed[name];
  }
};

// A failure of `kind` with no retries left.
inline tarn::ContainerResult exhausted(tarn::CFailureType kind) {
  return tarn::ContainerResult::failed(tarn::CFailureResult{kind, 0, 0, 50});
}

inline tarn::OstridCreate make_context(std::shared_ptr<Caught> caught, std::shared_ptr<tarn::Device_smi> gpu,
                                       const std::string& diag_dir,
                                       std::map<std::string, std::string> conf = {}) {
  return tarn::OstridCreate(
      std::move(conf), std::string(64, 'b'), std::move(gpu),
      [caught](std::string name) {
        return tarn::stream_f([caught, name](const std::string& s, double) {
          std::lock_guard<std::mutex> l(caught->m);
          caught->streamed[name] += s;
          return true;
        });
      },
      [caught](std::string, const nlohmann::json& body, std::string) {
        std::lock_guard<std::mutex> l(caught->m);
        caught->posts.push_back(body);
        return true;
      },
      diag_dir);
}

// The rig registry's login in image_login form.
inline std::string rig_login() {
  return "-u " + rig::get("OSTRID_REGISTRY_USER") + " -p " + rig::get("OSTRID_REGISTRY_PASS") + " " +
         rig::get("OSTRID_REGISTRY");
}

// Builds `dockerfile` (FROM lines may use the rig images) with the files of
// `files` beside it, pushes it as `ref` with the rig's login and removes the
// local tag, so a later pull really fetches it. `guard` removes it at the end.
inline bool push_image(rig::DockerGuard& guard, const std::string& ref, const std::string& dockerfile,
                       const std::map<std::string, std::string>& files = {}, std::string* why = nullptr) {
  guard.image(ref);
  rig::TempDir ctxdir("push-image");
  // Two tests building the same Dockerfile would get one image id, and
  // "ancestor=" would then find each other's containers: a label of the
  // reference makes the image the test's own. It comes right after the first
  // FROM, so no step after it is shared from the build cache: a cached step
  // that another test's image removal takes away between the cache lookup and
  // the next step fails this build ("failed to get digest").
  std::string text = dockerfile;
  const size_t from = text.rfind("FROM ", 0) == 0 ? 0 : text.find("\nFROM ");
  const size_t eol = from == std::string::npos ? std::string::npos : text.find('\n', from + 1);
  const std::string label = "LABEL ostrid.test.ref=" + ref + "\n";
  if (eol == std::string::npos)
    text += "\n" + label;
  else
    text.insert(eol + 1, label);
  rig::write_file(ctxdir.path + "/Dockerfile", text);
  for (const auto& [f, text] : files) rig::write_file(ctxdir.path + "/" + f, text);
  std::string out;
  if (rig::sh("chmod 0755 " + ctxdir.path + "/* && docker build -q -t " + tarn::shell_quote(ref) + " " +
                  ctxdir.path + " 2>&1",
              &out) != 0) {
    if (why) *why = out;
    return false;
  }
  tarn::Container c;
  c.name_ = "C." + std::to_string(rig::unique_instance_number());
  c.image_login_ = rig_login();
  tarn::DockerContext push_ctx(c, {});
  std::string argv;
  for (const auto& a : push_ctx.docker_args({"push", ref})) argv += tarn::shell_quote(a) + " ";
  if (rig::sh(argv + "2>&1", &out) != 0) {
    if (why) *why = out;
    return false;
  }
  // The local copy goes so that a creation really pulls; when the engine
  // refuses to untag it now, the guard still removes it at the end.
  if (rig::sh("docker rmi " + tarn::shell_quote(ref) + " 2>&1", &out) != 0 && why) *why = "docker rmi: " + out;
  return true;
}

// Names of all containers made from `image` (docker ps -a --filter ancestor).
inline std::vector<std::string> containers_of(const std::string& image) {
  std::string out;
  rig::run({"docker", "ps", "-a", "--filter", "ancestor=" + image, "--format", "{{.Names}}"}, &out);
  std::vector<std::string> names;
  size_t start = 0, nl;
  while ((nl = out.find('\n', start)) != std::string::npos) {
    if (nl > start) names.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return names;
}

// Runs the "docker create" of `args` (its list, environment values and env
// file) for instance `name` with the rig's test image sleeping, and gives
// docker's inspect record of it; null, with the reason as a test failure,
// when either failed.
inline nlohmann::json create_and_inspect(const tarn::CreateArgs& args, const std::string& name) {
  tarn::DockerCall call{args.argv, args.child_env, args.env_file};
  call.argv.insert(call.argv.end(), {rig::get("OSTRID_TEST_IMAGE"), "sleep", "1000"});
  auto created = tarn::run_docker_call(call, std::chrono::seconds(120));
  std::string out;
  if (created.status != 0 || rig::run({"docker", "inspect", "--type", "container", name}, &out) != 0) {
    ADD_FAILURE() << "docker create or inspect of " << name << " failed: " << created.out << created.err << out;
    return nullptr;
  }
  return nlohmann::json::parse(out)[0];
}

// A creation in a forked child, as the command manager runs one: the child
// waits for go(), runs Create (or `step`, when given) on a context with a GPU
// double and its output stream appended to `stream_file`, and hands its
// result back through a pipe. A child still running when the holder goes is
// killed.
class ForkedCreation {
 public:
  using step_fn = std::function<tarn::ContainerResult(const tarn::OstridCreate&)>;
  ForkedCreation(const tarn::Container& c, const tarn::Resources& r, const std::string& web_base,
                 const std::string& diag_dir, std::string stream_file, const step_fn& step = {})
      : stream_file(std::move(stream_file)) {
    int go[2], res[2];
    if (::pipe(go) != 0) return;
    if (::pipe(res) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(res[0]);
      char b;
      if (::read(go[0], &b, 1) != 1) ::_exit(3);
      const std::string file = this->stream_file;
      tarn::OstridCreate oc(
          {}, std::string(64, 'b'), std::make_shared<GpuDouble>(),
          [file](std::string) {
            return tarn::stream_f([file](const std::string& piece, double) {
              std::ofstream(file, std::ios::app) << piece;
              return true;
            });
          },
          [](std::string, const nlohmann::json&, std::string) { return true; }, diag_dir);
      tarn::ContainerResult out = step ? step(oc) : oc.Create({}, c, r, web_base);
      (void)!::write(res[1], &out, sizeof out);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(res[1]);
    go_fd_ = go[1];
    result_fd_ = res[0];
  }
  ~ForkedCreation() {
    if (go_fd_ >= 0) ::close(go_fd_);
    if (result_fd_ >= 0) ::close(result_fd_);
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ForkedCreation(const ForkedCreation&) = delete;
  ForkedCreation& operator=(const ForkedCreation&) = delete;

  bool started() const { return pid > 0 && result_fd_ >= 0; }
  // Lets the child run.
  bool go() {
    bool ok = go_fd_ >= 0 && ::write(go_fd_, "g", 1) == 1;
    if (go_fd_ >= 0) ::close(go_fd_);
    go_fd_ = -1;
    return ok;
  }
  // The child's result once it has ended (waits); nothing when it wrote none.
  std::optional<tarn::ContainerResult> result() {
    tarn::ContainerResult out{};
    const bool got = result_fd_ >= 0 && ::read(result_fd_, &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
    if (!got) return std::nullopt;
    return out;
  }
  std::string streamed() const { return rig::read_file(stream_file); }

  pid_t pid = -1;
  const std::string stream_file;

 private:
  int go_fd_ = -1;
  int result_fd_ = -1;
};

// Sets an environment variable until the holder goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace creat_test
