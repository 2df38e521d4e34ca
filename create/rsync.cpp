#include "create/rsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>

#include "foundation/base64.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/private_files.h"
#include "foundation/strutil.h"

namespace tarn {

namespace {

constexpr size_t kMaxKeyLine = 16 * 1024;
constexpr auto kLockWait = std::chrono::seconds(5);

// Capabilities the rsync daemon needs to keep owners, modes and times (and
// its "gid = 0" setgroups); everything else a uid-0 process driven by a
// renter would hold is dropped.
const char* const kKeptCaps[] = {"CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FOWNER",
                                 "CAP_FSETID", "CAP_SETGID",       "CAP_SYS_CHROOT"};

bool is_vm_record(const Container& c) {
  auto it = c.labels_.find("tarn.vm.is_vm");
  return it != c.labels_.end() && it->second == "y";
}

// Paths that reach scripts and configurations unquoted: absolute, below the
// root, no "." or ".." component, and only characters that no shell or rsync
// configuration reads specially.
bool plain_path(const std::string& p) {
  static const std::string ok =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-";
  if (p.size() < 2 || p[0] != '/' || p.find_first_not_of(ok) != std::string::npos) return false;
  for (const auto& part : split(p, '/'))
    if (part == "." || part == "..") return false;
  return p.find_first_not_of('/') != std::string::npos;
}

std::string with_slash(std::string d) {
  if (d.empty() || d.back() != '/') d += '/';
  return d;
}

// The state root is the parent of the data directory.
std::string state_root_of(const std::string& data_dir) {
  std::string d = data_dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  auto slash = d.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : d.substr(0, slash);
}

std::string stem(const std::string& D, std::uint64_t id, const std::string& name) {
  return D + std::to_string(id) + "_" + name;
}

std::string log_path(const std::string& D, const std::string& name) {
  return D + "instance_extra_logs/" + name;
}

// bwrap refuses to start when a bind source is missing.
void ensure_log_file(const std::string& D, const std::string& name) {
  ::mkdir((D + "instance_extra_logs").c_str(), 0755);
  int fd = ::open(log_path(D, name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  else get_deflog()->warn("append_rsync_keys: cannot create {}", log_path(D, name));
}

void write_or_warn(FileBatch& batch, const std::string& path, const std::string& text, mode_t mode) {
  if (batch.stage(path, text, mode) == FileUpdate::failed) get_deflog()->warn("failed to open outfile {}", path);
}

// The files of one update reach the disk with one flush, then replace the
// old ones in the order written (configurations and scripts before the keys
// that name them).
void commit_or_warn(FileBatch& batch) {
  for (const auto& path : batch.commit()) get_deflog()->warn("failed to open outfile {}", path);
}

// Strict base64 (padding required, nothing else allowed).
bool decode_base64(const std::string& in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return false;
      v[k] = base64_digit(c);
      if (v[k] < 0) return false;
    }
    unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}

// Served instances in order, each with the positions of its key lines; the
// carriers of every line id in list order, without repeats.
std::map<std::uint64_t, std::vector<const Container*>> carriers_of(const std::vector<Container>& served) {
  std::map<std::uint64_t, std::vector<const Container*>> carriers;
  for (const auto& c : served) {
    for (const auto& line : split(c.SSHpubkey_, '\n')) {
      auto& v = carriers[rsync_line_id(line)];
      if (v.empty() || v.back() != &c) v.push_back(&c);
    }
  }
  return carriers;
}

}  // namespace

std::uint64_t rsync_line_id(const std::string& line) { return std::hash<std::string>{}(line); }

bool is_plain_public_key(const std::string& line) {
  static const std::set<std::string> types = {
      "ssh-rsa",
      "ssh-dss",
      "ssh-ed25519",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "sk-ecdsa-sha2-nistp256@openssh.com",
      "sk-ssh-ed25519@openssh.com",
  };
  if (line.size() > kMaxKeyLine) return false;
  // A double quote only ever belongs to an options prefix.
  for (unsigned char ch : line)
    if (ch < 0x20 || ch == 0x7f || ch == '"') return false;
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return false;
  std::string type = line.substr(0, sp);
  if (!types.count(type)) return false;
  size_t sp2 = line.find(' ', sp + 1);
  std::string b64 = line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
  std::string blob;
  if (!decode_base64(b64, blob) || blob.size() < 4 + type.size()) return false;
  std::uint32_t len = (std::uint32_t(static_cast<unsigned char>(blob[0])) << 24) |
                      (std::uint32_t(static_cast<unsigned char>(blob[1])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(blob[2])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(blob[3]));
  return len == type.size() && blob.compare(4, len, type) == 0 && blob.size() > 4 + len;
}

std::string rsync_sandbox_script(std::uint64_t id, const Container& owner,
                                 const std::vector<const Container*>& carriers, const std::string& data_dir) {
  const std::string D = with_slash(data_dir);
  const std::string conf = stem(D, id, owner.name_) + "_rsync.conf";
  std::vector<std::string> args = {"bwrap", "--new-session", "--die-with-parent", "--cap-drop ALL"};
  for (const char* cap : kKeptCaps) args.push_back(std::string("--cap-add ") + cap);
  args.insert(args.end(), {"--dev /dev", "--proc /proc", "--ro-bind " + conf + " " + conf,
                           "--ro-bind /usr/bin/rsync /usr/bin/rsync", "--ro-bind /lib /lib",
                           "--ro-bind /lib64 /lib64", "--ro-bind /usr/lib /usr/lib"});
  for (const Container* c : carriers) {
    std::string log = log_path(D, c->name_);
    args.push_back("--bind " + log + " " + log);
    args.push_back("--bind " + c->writeable_path_ + " " + c->writeable_path_);
  }
  args.insert(args.end(), {"--tmpfs /tmp", "--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                           "--chdir " + owner.writeable_path_});
  std::string s = "#!/bin/bash\n";
  for (const auto& a : args) s += a + " \\\n";
  s += "rsync --server --daemon --config=" + conf + " . \"$@\"\n";
  s += "if [ $? -eq 0 ]; then\n";
  s += "  python3 " + state_root_of(data_dir) + "/report_copy_success.py " + owner.name_ + " || true\n";
  s += "fi\n";
  return s;
}

namespace {

void generate_rsync_confs_in(FileBatch& batch, const std::vector<Container>& served, const std::string& data_dir) {
  const std::string D = with_slash(data_dir);
  std::map<std::uint64_t, std::string> confs;
  std::map<std::uint64_t, std::string> owners;
  for (const auto& c : served)
    for (const auto& line : split(c.SSHpubkey_, '\n')) {
      auto id = rsync_line_id(line);
      confs[id] = "uid = 0\ngid = 0\n";
      owners[id] = c.name_;
    }
  for (const auto& c : served) {
    get_deflog()->info("{} path: {}", c.name_, c.writeable_path_);
    for (const auto& line : split(c.SSHpubkey_, '\n')) {
      confs[rsync_line_id(line)] += "[" + c.name_ + "]\n" + "log file = " + log_path(D, c.name_) + "\n" +
                                    "path = " + c.writeable_path_ + "\n" + "read only = false\n" +
                                    "exclude = lost+found/\n";
    }
  }
  for (const auto& [id, text] : confs) write_or_warn(batch, stem(D, id, owners[id]) + "_rsync.conf", text, 0600);
}

void append_rsync_keys_in(FileBatch& batch, std::map<std::uint64_t, std::string>& lines,
                          const std::vector<Container>& served, const std::string& data_dir) {
  const std::string D = with_slash(data_dir);
  auto log = get_deflog();
  log->info("append_rsync_keys {} conts", served.size());
  auto carriers = carriers_of(served);
  for (const auto& c : served) {
    auto pieces = split(c.SSHpubkey_, '\n');
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string& line = pieces[i];
      if (line.size() <= 4) continue;
      if (!is_plain_public_key(line)) {
        log->warn("append_rsync_keys: {} key line {} is not a plain public key, not served", c.name_, i + 1);
        continue;
      }
      auto id = rsync_line_id(line);
      const auto& carrying = carriers[id];
      for (const Container* other : carrying) ensure_log_file(D, other->name_);
      std::string script = stem(D, id, c.name_) + "_bwrap.sh";
      write_or_warn(batch, script, rsync_sandbox_script(id, c, carrying, data_dir), 0755);
      lines[id] = "command=\"sudo " + script + "\",restrict " + line;
    }
    std::string sizes;
    for (const auto& p : pieces) sizes += std::to_string(p.size()) + " ";
    log->debug("append_rsync_keys {} {} keys sizes: {}", c.name_, pieces.size(), sizes);
  }
}

void update_rsync_keys_in(FileBatch& batch, const std::vector<Container>& served, const std::string& keys_file,
                          const std::string& data_dir) {
  std::map<std::uint64_t, std::string> lines;
  append_rsync_keys_in(batch, lines, served, data_dir);
  std::string text;
  for (const auto& [id, line] : lines) text += line + "\n";
  write_or_warn(batch, keys_file, text, 0644);
}

}  // namespace

void generate_rsync_confs(const std::vector<Container>& served, const std::string& data_dir) {
  FileBatch batch;
  generate_rsync_confs_in(batch, served, data_dir);
  commit_or_warn(batch);
}

void append_rsync_keys(std::map<std::uint64_t, std::string>& lines, const std::vector<Container>& served,
                       const std::string& data_dir) {
  FileBatch batch;
  append_rsync_keys_in(batch, lines, served, data_dir);
  commit_or_warn(batch);
}

void update_rsync_keys(const std::vector<Container>& served, const std::string& keys_file,
                       const std::string& data_dir) {
  FileBatch batch;
  update_rsync_keys_in(batch, served, keys_file, data_dir);
  commit_or_warn(batch);
}

void update_rsync(const std::vector<Container>& targets, const std::vector<Container>& currents,
                  const std::string& keys_file, const std::string& data_dir) {
  auto log = get_deflog();
  FileLock lock(keys_file + ".lock", kLockWait);
  if (!lock.held()) {
    log->warn("update_rsync: {}, skipped", lock.why_not_held(keys_file + ".lock"));
    return;
  }
  if (!plain_path(with_slash(data_dir))) {
    log->error("update_rsync: data directory {} is not a plain absolute path", data_dir);
    return;
  }
  std::map<std::string, const Container*> target_of;
  for (const auto& t : targets) target_of[t.name_] = &t;
  std::vector<Container> served;
  for (const auto& c : currents) {
    if (is_vm_record(c)) continue;
    if (!is_instance_name(c.name_)) {
      log->warn("rejected instance name {}", c.name_);
      continue;
    }
    if (!plain_path(c.writeable_path_)) {
      log->warn("update_rsync: {} has no usable writable path ('{}'), not served", c.name_, c.writeable_path_);
      continue;
    }
    served.push_back(c);
    auto t = target_of.find(c.name_);
    served.back().SSHpubkey_ = t == target_of.end() ? std::string() : t->second->SSHpubkey_;
  }
  FileBatch batch;
  generate_rsync_confs_in(batch, served, data_dir);
  update_rsync_keys_in(batch, served, keys_file, data_dir);
  commit_or_warn(batch);
}

}  // namespace tarn
