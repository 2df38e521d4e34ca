// What copy access costs.
// - update_rsync on the main thread with 100 and 1,000 served instances of two
//   key lines each, into an empty data directory (every file new) and again
//   over its own files (nothing changed), against writing the same files
//   (same names, texts and modes) by write and rename, and by write, fsync
//   and rename.
// - At 1,000 instances of 20 key lines each: a rewrite over its own files,
//   and the pass that finds nothing changed (no rewrite); and one key on
//   1,000 instances: the bytes its files take (what grows with the carriers
//   grows once, not once a carrier).
// - A session's steady cost: the CPU time a second of the shell of one
//   session that chose its module (a download, the client silent), its key
//   on 10 and on 1,000 instances.
// - rsync into an instance over a real sshd on loopback, through the sandbox
//   (sudo, bubblewrap, the generated script) against the same rsync binary
//   with the same configuration over the same sshd without it: 1 GiB in one
//   file, and 10,000 files of 1 KiB. scripts/bench-copy-access.sh runs these
//   and prints the ratios. Needs root, sshd, rsync, bwrap and sudo.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "create/rsync.h"
#include "foundation/log.h"
#include "foundation/private_files.h"
#include "tests/support/copy_sshd.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using tarn::Container;

void quiet() {
  for (const auto& l : get_deflog()->loggers) l->set_level(spdlog::level::off);
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += t[(n >> 18) & 63];
    out += t[(n >> 12) & 63];
    out += i + 1 < in.size() ? t[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[n & 63] : '=';
  }
  return out;
}

// A well-formed ed25519 public key line, distinct for every `n`.
std::string key_line(int n) {
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  std::string k(32, '\0');
  std::snprintf(k.data(), k.size(), "bench-key-%d", n);
  return "ssh-ed25519 " + base64(blob + k) + " user" + std::to_string(n) + "@bench";
}

struct Lists {
  std::vector<Container> targets, currents;
};

// `n` instances of `keys` key lines each, all distinct; with `shared`, one
// key line, the same on every instance.
Lists instances(int n, const std::string& upper, int keys = 2, bool shared = false) {
  Lists l;
  for (int i = 0; i < n; ++i) {
    const std::string name = "C." + std::to_string(800000 + i);
    Container t;
    t.name_ = name;
    for (int k = 0; k < keys; ++k) t.SSHpubkey_ += (k ? "\n" : "") + key_line(shared ? 0 : keys * i + k);
    l.targets.push_back(t);
    Container c;
    c.name_ = name;
    c.writeable_path_ = upper + "/" + name + "/diff";
    l.currents.push_back(c);
  }
  return l;
}

// Every file below `dir` with its text and mode (relative names).
struct File {
  std::string name, text;
  mode_t mode;
};
void collect(const std::string& dir, const std::string& rel, std::vector<File>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      collect(dir + "/" + n, rel + n + "/", out);
    else if (n.find(".lock") == std::string::npos)
      out.push_back({rel + n, rig::read_file(dir + "/" + n), st.st_mode & 07777});
  }
  ::closedir(d);
}

// A state root of the benchmark's own: .ssh/ and a fresh data directory per
// round, removed at the end.
struct Root {
  rig::TempDir tmp{"bench-rsync"};
  int round = 0;
  std::string keys() const { return tmp.path + "/.ssh/authorized_keys"; }
  std::string fresh_data() {
    std::string d = tmp.path + "/r" + std::to_string(round++);
    ::mkdir(d.c_str(), 0755);
    ::mkdir((d + "/data").c_str(), 0755);
    return d + "/data/";
  }
  Root() { ::mkdir((tmp.path + "/.ssh").c_str(), 0755); }
};

void BM_UpdateRsyncNewFiles(benchmark::State& state) {
  quiet();
  Root root;
  const Lists l = instances(static_cast<int>(state.range(0)), root.tmp.path + "/upper");
  for (auto _ : state) {
    state.PauseTiming();
    const std::string d = root.fresh_data();
    state.ResumeTiming();
    tarn::update_rsync(l.targets, l.currents, root.keys(), d);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateRsyncNewFiles)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateRsyncUnchanged(benchmark::State& state) {
  quiet();
  Root root;
  const Lists l = instances(static_cast<int>(state.range(0)), root.tmp.path + "/upper");
  const std::string d = root.fresh_data();
  tarn::update_rsync(l.targets, l.currents, root.keys(), d);
  for (auto _ : state) tarn::update_rsync(l.targets, l.currents, root.keys(), d);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateRsyncUnchanged)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 instances of 20 key lines each: the rewrite over its own files, and
// the pass that finds nothing changed.
void BM_RewriteTwentyKeysEach(benchmark::State& state) {
  quiet();
  Root root;
  const Lists l = instances(1000, root.tmp.path + "/upper", 20);
  const std::string d = root.fresh_data();
  tarn::update_rsync(l.targets, l.currents, root.keys(), d);
  for (auto _ : state) tarn::update_rsync(l.targets, l.currents, root.keys(), d);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RewriteTwentyKeysEach)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PassUnchangedTwentyKeysEach(benchmark::State& state) {
  quiet();
  Root root;
  const Lists l = instances(1000, root.tmp.path + "/upper", 20);
  const std::string d = root.fresh_data();
  tarn::CopyAccessRewrites rewrites;
  auto finished = [](const Container&) { return true; };
  rewrites.refresh(l.targets, l.currents, finished, root.keys(), d);
  for (auto _ : state)
    if (rewrites.refresh(l.targets, l.currents, finished, root.keys(), d)) return state.SkipWithError("rewritten");
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PassUnchangedTwentyKeysEach)->Unit(benchmark::kMillisecond)->UseRealTime();

// One key on 100 and on 1,000 instances: the time of a first rewrite, and
// the bytes of the copy-access files it writes.
void BM_OneKeyOnMany(benchmark::State& state) {
  quiet();
  Root root;
  const Lists l = instances(static_cast<int>(state.range(0)), root.tmp.path + "/upper", 1, true);
  std::string d;
  for (auto _ : state) {
    state.PauseTiming();
    d = root.fresh_data();
    state.ResumeTiming();
    tarn::update_rsync(l.targets, l.currents, root.keys(), d);
  }
  std::vector<File> files;
  collect(d, "", files);
  double bytes = 0;
  for (const auto& f : files)
    if (tarn::is_copy_access_file(f.name)) bytes += static_cast<double>(f.text.size());
  state.counters["bytes"] = bytes;
}
BENCHMARK(BM_OneKeyOnMany)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same files, each by open, write (fsync when asked) and rename.
void BM_WriteRename(benchmark::State& state) {
  quiet();
  Root root;
  const Lists l = instances(static_cast<int>(state.range(0)), root.tmp.path + "/upper");
  const std::string ref = root.fresh_data();
  tarn::update_rsync(l.targets, l.currents, root.keys(), ref);
  std::vector<File> files;
  collect(ref, "", files);
  files.push_back({"authorized_keys", rig::read_file(root.keys()), 0644});
  const bool sync = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string d = root.fresh_data();
    state.ResumeTiming();
    ::mkdir((d + "instance_extra_logs").c_str(), 0755);
    for (const auto& f : files) {
      const std::string path = d + f.name, tmp = path + ".tmp";
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, f.mode);
      if (fd < 0 || !tarn::write_all(fd, f.text) || (sync && ::fsync(fd) != 0)) {
        state.SkipWithError("write failed");
        break;
      }
      ::close(fd);
      ::rename(tmp.c_str(), path.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_WriteRename)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->ArgNames({"instances", "fsync"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- throughput through the sandbox --------------------------------------------

// One sshd for every throughput run: key "sandbox" served by update_rsync
// (instance C.1), key "plain" whose forced command is the same rsync daemon
// with the same configuration, run directly.
struct CopyRig {
  rig::CopySshd sshd{"bench-copy"};
  std::string w, src, sandbox_key;
  bool ready = false;
  std::string why;

  CopyRig() {
    why = rig::CopySshd::missing();
    if (!why.empty() || !sshd.ok()) {
      why = "copy access needs" + why;
      return;
    }
    w = sshd.root + "/upper/C.1/diff";
    src = sshd.root + "/src";
    rig::sh("mkdir -p " + w + " " + src + "/small");
    sandbox_key = sshd.make_key("sandbox");
    const std::string plain_key = sshd.make_key("plain");
    Container t, c;
    t.name_ = c.name_ = "C.1";
    t.SSHpubkey_ = sandbox_key;
    c.writeable_path_ = w;
    tarn::update_rsync({t}, {c}, sshd.keys_file, sshd.data_dir);
    const std::string conf =
        sshd.data_dir + tarn::rsync_key_id(*tarn::parse_public_key(sandbox_key)) + "_C.1_rsync.conf";
    const std::string plain_keys = sshd.root + "/.ssh/plain_keys";
    rig::write_file(plain_keys, "command=\"rsync --server --daemon --config=" + conf + " .\",restrict " + plain_key + "\n");
    ::chmod(plain_keys.c_str(), 0644);
    // 1 GiB in one file; 10,000 files of 1 KiB in 100 directories.
    if (rig::sh("head -c 1073741824 /dev/urandom > " + src + "/big") != 0) why = "no source file";
    std::string kib(1024, 'x');
    for (int d = 0; d < 100; ++d) {
      const std::string dir = src + "/small/d" + std::to_string(d);
      ::mkdir(dir.c_str(), 0755);
      for (int f = 0; f < 100; ++f) rig::write_file(dir + "/f" + std::to_string(f), kib);
    }
    if (!sshd.start({sshd.keys_file, plain_keys})) why = sshd.error();
    ready = why.empty();
  }
};

CopyRig& copy_rig() {
  static CopyRig r;
  return r;
}

// Nanoseconds process `pid` has run on a CPU so far; -1 when it is gone.
long long cpu_ns(pid_t pid) {
  std::istringstream in(rig::read_file("/proc/" + std::to_string(pid) + "/schedstat"));
  long long ns = -1;
  return in >> ns ? ns : -1;
}

// The shell of the session that runs `script` (its command line names it,
// and sudo started it).
pid_t session_shell(const std::string& script) {
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  pid_t found = -1;
  while (auto* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = rig::read_file("/proc/" + pid + "/cmdline");
    if (cmd.rfind(std::string("/bin/bash\0", 10), 0) != 0 || cmd.find(script) == std::string::npos) continue;
    // Not one of the subshells it forks: sudo runs the session.
    const std::string stat = rig::read_file("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    std::istringstream in(close == std::string::npos ? "" : stat.substr(close + 2));
    std::string state, ppid;
    if (in >> state >> ppid && rig::read_file("/proc/" + ppid + "/comm") == "sudo\n") found = std::stoi(pid);
  }
  ::closedir(d);
  return found;
}

// One session that chose its module (a download of the last of the key's
// `n` instances; the client then silent, the server waiting for it): the
// CPU time its shell (whose watch runs builtins only) takes a second, over
// 3 s an iteration.
void BM_SessionSteadyCost(benchmark::State& state) {
  quiet();
  CopyRig& r = copy_rig();
  if (!r.ready) return state.SkipWithError(r.why.c_str());
  const int n = static_cast<int>(state.range(0));
  static int round = 0;
  const std::string key_name = "watch" + std::to_string(round++);
  const std::string key = r.sshd.make_key(key_name);
  std::vector<Container> targets, currents;
  Container t, c;
  t.name_ = c.name_ = "C.1";
  t.SSHpubkey_ = r.sandbox_key;
  c.writeable_path_ = r.w;
  targets.push_back(t);
  currents.push_back(c);
  for (int i = 0; i < n; ++i) {
    Container ti, ci;
    ti.name_ = ci.name_ = "C." + std::to_string(100000 + i);
    ti.SSHpubkey_ = key;
    ci.writeable_path_ = r.sshd.root + "/upper/" + ci.name_ + "/diff";
    ::mkdir((r.sshd.root + "/upper/" + ci.name_).c_str(), 0755);
    ::mkdir(ci.writeable_path_.c_str(), 0755);
    targets.push_back(ti);
    currents.push_back(ci);
  }
  const std::string last = currents.back().name_;
  rig::write_file(currents.back().writeable_path_ + "/f", std::string(4096, 'f'));
  tarn::update_rsync(targets, currents, r.sshd.keys_file, r.sshd.data_dir);
  int fd[2];
  if (::pipe2(fd, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  const std::string log = r.sshd.root + "/steady.log";
  const pid_t client = rig::spawn_logged(
      {"/bin/sh", "-c", "exec " + r.sshd.ssh(key_name) + " root@127.0.0.1 rsync --server --daemon ."}, log, fd[0]);
  ::close(fd[0]);
  static constexpr char kArgs[] = "--server\0--sender\0-vlogDtpre.iLsfxC\0.\0";
  const std::string request =
      "@RSYNCD: 30.0\n" + last + "\n" + std::string(kArgs, sizeof kArgs - 1) + last + "/f" + std::string(2, '\0');
  if (::write(fd[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return state.SkipWithError("request");
  const std::string script = tarn::rsync_key_id(*tarn::parse_public_key(key)) + "_session.sh";
  pid_t shell = -1;
  for (int i = 0; i < 300 && (shell = session_shell(script)) < 0; ++i) ::usleep(100000);
  if (shell < 0) return state.SkipWithError(("no session: " + rig::read_file(log)).c_str());
  ::sleep(3);  // its start and its first looks (the one that meets rsync's root tries every instance)
  double used = 0, wall = 0;
  for (auto _ : state) {
    const long long before = cpu_ns(shell);
    const auto t0 = std::chrono::steady_clock::now();
    ::sleep(3);
    const long long after = cpu_ns(shell);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (before < 0 || after < 0) return state.SkipWithError("the session ended");
    used += static_cast<double>(after - before) / 1e9;
    wall += secs;
    state.SetIterationTime(secs);
  }
  state.counters["cpu_ms_per_s"] = wall > 0 ? 1000 * used / wall : 0;
  ::close(fd[1]);
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
}
BENCHMARK(BM_SessionSteadyCost)->Arg(10)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arguments: 1 through the sandbox, 0 without; 0 the 1 GiB file, 1 the small files.
void BM_CopyIn(benchmark::State& state) {
  quiet();
  CopyRig& r = copy_rig();
  if (!r.ready) return state.SkipWithError(r.why.c_str());
  const bool sandbox = state.range(0) != 0;
  const bool small = state.range(1) != 0;
  const std::string what = small ? r.src + "/small" : r.src + "/big";
  const std::string cmd = "rsync -a -e '" + r.sshd.ssh(sandbox ? "sandbox" : "plain") + "' " + what +
                          " root@127.0.0.1::C.1/ 2>&1";
  for (auto _ : state) {
    state.PauseTiming();
    rig::sh("rm -rf " + r.w + "/big " + r.w + "/small");
    state.ResumeTiming();
    std::string out;
    if (rig::sh(cmd, &out) != 0) return state.SkipWithError(("rsync failed: " + out).c_str());
  }
  state.SetBytesProcessed(state.iterations() * (small ? 10000 * 1024LL : 1073741824LL));
  if (small) state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CopyIn)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"sandbox", "small"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
