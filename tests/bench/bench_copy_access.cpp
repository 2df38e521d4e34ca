// What copy access costs.
// - update_rsync on the main thread with 100 and 1,000 served instances of two
//   key lines each, into an empty data directory (every file new) and again
//   over its own files (nothing changed), against writing the same files
//   (same names, texts and modes) by write and rename, and by write, fsync
//   and rename.
// - rsync into an instance over a real sshd on loopback, through the sandbox
//   (sudo, bubblewrap, the generated script) against the same rsync binary
//   with the same configuration over the same sshd without it: 1 GiB in one
//   file, and 10,000 files of 1 KiB. scripts/bench-copy-access.sh runs these
//   and prints the ratios. Needs root, sshd, rsync, bwrap and sudo.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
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

Lists instances(int n, const std::string& upper) {
  Lists l;
  for (int i = 0; i < n; ++i) {
    const std::string name = "C." + std::to_string(800000 + i);
    Container t;
    t.name_ = name;
    t.SSHpubkey_ = key_line(2 * i) + "\n" + key_line(2 * i + 1);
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
  std::string w, src;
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
    const std::string sandbox_key = sshd.make_key("sandbox"), plain_key = sshd.make_key("plain");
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
