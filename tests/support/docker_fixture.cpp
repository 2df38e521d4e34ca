/*
 * Tracks and cleans up the docker objects one test makes. DockerGuard records container names and
 * image references and force-removes them through the shell when it is destroyed. SleepingInstance
 * declares its guard before `name`, so the guard already exists when it supplies the name.
 * own_instances wraps a runner so that container listings show only the given names. run() forks
 * and execs an argument vector, capturing stdout.
 */
#include "tests/support/docker_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <sstream>

#include "tests/support/rig.h"

namespace rig {

namespace {

// Test-made names and references, quoted for the removal command.
std::string quoted(const std::vector<std::string>& words) {
  std::string s;
  // Each word is quoted and preceded by a space; ["a","b"] gives " 'a' 'b'".
  for (const auto& w : words) s += " '" + w + "'";
  return s;
}

}  // namespace

DockerGuard::~DockerGuard() {
  // Output is discarded and the status ignored, so names that were never created do not fail
  // teardown.
  if (!containers_.empty()) sh("docker rm -f -v" + quoted(containers_) + " >/dev/null 2>&1");
  if (!images_.empty()) sh("docker image rm -f" + quoted(images_) + " >/dev/null 2>&1");
}

std::string DockerGuard::instance_name() {
  // A number of 42 gives "C.42".
  containers_.push_back("C." + std::to_string(unique_instance_number()));
  return containers_.back();
}

void DockerGuard::container(const std::string& name) { containers_.push_back(name); }

void DockerGuard::image(const std::string& ref) { images_.push_back(ref); }

SleepingInstance::SleepingInstance(const std::string& image, const std::string& options)
    : name(guard.instance_name()) {
  // The long sleep keeps the container running for the test.
  sh("docker run -d --name " + name + " " + options + " " + image + " sleep 1000 >/dev/null");
}

std::string SleepingInstance::status() const {
  std::string out;
  sh("docker inspect -f '{{.State.Status}}' " + name + " 2>/dev/null", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

tarn::ArgvRunner own_instances(std::shared_ptr<const std::set<std::string>> names, tarn::ArgvRunner run) {
  return [names, run](const std::vector<std::string>& argv) {
    tarn::ExecOut r = run(argv);
    // Only "<prog> container ls ..." is filtered. A line is kept when the text after its first
    // space is one of the names, so "abc123 C.7" stays only if "C.7" is in the set. Lines with no
    // space are dropped.
    if (argv.size() > 2 && argv[1] == "container" && argv[2] == "ls") {
      std::string kept;
      std::istringstream in(r.out);
      std::string line;
      while (std::getline(in, line)) {
        auto sp = line.find(' ');
        if (sp != std::string::npos && names->count(line.substr(sp + 1))) kept += line + "\n";
      }
      r.out = kept;
    }
    return r;
  };
}

// Only stdout goes through the pipe; stderr is inherited.
int run(const std::vector<std::string>& argv, std::string* out) {
  int fd[2];
  if (argv.empty() || ::pipe(fd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd[0]);
    ::close(fd[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(fd[1], 1);
    ::close(fd[0]);
    ::close(fd[1]);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  ::close(fd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd[0]);
  int st = 0;
  if (::waitpid(pid, &st, 0) < 0) return -1;
  if (out) *out = text;
  // A child ended by SIGKILL (9) gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string docker_time_ago(long ago) {
  std::time_t t = std::time(nullptr) - ago;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  // The fraction is a fixed text, because time_t carries only whole seconds.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.123456789Z", &tm);
  return buf;
}

}  // namespace rig
