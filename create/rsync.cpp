#include "create/rsync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "create/copy_access_paths.h"
#include "create/copy_session_script.h"
#include "create/copy_sessions.h"
#include "foundation/base64.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/private_files.h"
#include "foundation/strutil.h"
#include "instances/stream.h"

namespace tarn {

using namespace copy_access;

namespace {

constexpr size_t kMaxKeyLine = 16 * 1024;
constexpr auto kLockWait = std::chrono::seconds(5);
// The lines rsync's transfers log: the session's log reader keeps them to
// itself.
constexpr const char* kTransferFormat = "ostrid-copied %m %i";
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

std::string log_path(const std::string& D, const std::string& name) {
  return D + "instance_extra_logs/" + name;
}

// A directory of D that only root enters (also where an earlier release
// made it readable to all).
void ensure_private_dir(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  keep_mode(fd, 0700);
  ::close(fd);
}

// The log the sessions' reader appends to exists, 0600, before any session.
void ensure_log_file(const std::string& D, const std::string& name) {
  int fd = ::open(log_path(D, name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    keep_mode(fd, 0600);
    ::close(fd);
  } else {
    get_deflog()->warn("append_rsync_keys: cannot create {}", log_path(D, name));
  }
}

// Only root reads the logs: 0600 in a 0700 directory.
void ensure_log_dir(const std::string& D) { ensure_private_dir(D + "instance_extra_logs"); }

void write_or_warn(FileBatch& batch, const std::string& path, const std::string& text, mode_t mode) {
  if (batch.stage(path, text, mode) == FileUpdate::failed) get_deflog()->warn("failed to open outfile {}", path);
}

// The files of one update reach the disk, then replace the old ones in the
// order written (configurations and scripts before the keys that name
// them).
void commit_or_warn(FileBatch& batch, const std::set<std::string>& removing = {}) {
  for (const auto& path : batch.commit()) {
    if (removing.count(path))
      get_deflog()->warn("update_rsync: {} stays: it could not be removed, or a new file did not land", path);
    else
      get_deflog()->warn("failed to open outfile {}", path);
  }
}

// Strict base64: padding required, nothing else allowed, and the bits past
// the last byte zero (as sshd's own decoder demands), so a blob has one
// encoding only.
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
    if ((pad == 2 && (v[1] & 15) != 0) || (pad == 1 && (v[2] & 3) != 0)) return false;
    unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}

// The fields of a key blob as sshd reads them (RFC 4251 strings and mpints),
// each accepted in its one canonical encoding only: sshd drops the leading
// zero bytes of a number, so a padded copy of a key is the same key to sshd
// but another blob here, and would get a line of its own.
class BlobReader {
 public:
  explicit BlobReader(std::string_view blob) : rest_(blob) {}

  std::optional<std::string_view> string() {
    if (rest_.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
    const std::uint32_t len =
        (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    if (len > rest_.size() - 4) return std::nullopt;
    std::string_view s = rest_.substr(4, len);
    rest_.remove_prefix(4 + len);
    return s;
  }
  bool string_is(std::string_view want) { return string() == want; }
  bool string_of_size(size_t n) {
    auto s = string();
    return s && s->size() == n;
  }
  // A number sshd accepts (not negative) in its shortest form: a leading
  // zero byte only where the next byte's top bit needs it.
  bool minimal_mpint() {
    auto s = string();
    if (!s) return false;
    if (s->empty()) return true;
    const auto first = static_cast<unsigned char>((*s)[0]);
    if (first & 0x80) return false;
    return first != 0 || (s->size() > 1 && (static_cast<unsigned char>((*s)[1]) & 0x80));
  }
  // An uncompressed point of a curve whose coordinates take `bytes` each.
  bool ec_point(size_t bytes) {
    auto s = string();
    return s && s->size() == 1 + 2 * bytes && (*s)[0] == '\x04';
  }
  // The application of a security key, which sshd reads as a C string.
  bool application() {
    auto s = string();
    return s && s->find('\0') == std::string_view::npos;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Whether `blob` is a key of `type` in the encoding sshd would give it: the
// type inside, every field of the type in canonical form, nothing after.
bool canonical_blob(const std::string& type, const std::string& blob) {
  struct Curve {
    const char* type;
    const char* name;
    size_t bytes;
    bool security_key;
  };
  static const Curve curves[] = {
      {"ecdsa-sha2-nistp256", "nistp256", 32, false},
      {"ecdsa-sha2-nistp384", "nistp384", 48, false},
      {"ecdsa-sha2-nistp521", "nistp521", 66, false},
      {"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", 32, true},
  };
  BlobReader r(blob);
  if (!r.string_is(type)) return false;
  bool ok = false;
  if (type == "ssh-rsa") {
    ok = r.minimal_mpint() && r.minimal_mpint();  // e, n
  } else if (type == "ssh-dss") {
    ok = r.minimal_mpint() && r.minimal_mpint() && r.minimal_mpint() && r.minimal_mpint();  // p, q, g, y
  } else if (type == "ssh-ed25519") {
    ok = r.string_of_size(32);
  } else if (type == "sk-ssh-ed25519@openssh.com") {
    ok = r.string_of_size(32) && r.application();
  } else {
    for (const auto& c : curves)
      if (type == c.type) ok = r.string_is(c.name) && r.ec_point(c.bytes) && (!c.security_key || r.application());
  }
  return ok && r.done();
}

// One key of the served instances: its id and text, and the instances that
// carry it in list order, each once (the last names the configuration and
// the script the keys file runs).
struct ServedKey {
  std::string id;
  std::string text;
  std::vector<const Container*> carriers;
};

// The lines of a key text that are served: its pieces at newlines up to its
// kKeyLinesPerInstance-th key line (one longer than 4 characters); `left_out`
// gets the number of key lines after it. Work and files stay proportional to
// what is served, whatever the text holds.
std::vector<std::string> served_lines(const std::string& text, size_t& left_out) {
  std::vector<std::string> out;
  size_t keys = 0;
  left_out = 0;
  for (size_t at = 0;;) {
    const size_t nl = text.find('\n', at);
    const size_t len = (nl == std::string::npos ? text.size() : nl) - at;
    if (len > 4 && keys == kKeyLinesPerInstance) ++left_out;
    if (len > 4 && keys < kKeyLinesPerInstance) ++keys;
    if (left_out == 0) out.emplace_back(text, at, len);
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

// Every key among the served instances' lines. Lines longer than 4
// characters that are no plain public key are logged and skipped, and so
// are the key lines of an instance past its first kKeyLinesPerInstance.
std::map<PublicKey, ServedKey> served_keys(const std::vector<Container>& served) {
  std::map<PublicKey, ServedKey> keys;
  for (const auto& c : served) {
    size_t left_out = 0;
    const auto pieces = served_lines(c.SSHpubkey_, left_out);
    if (left_out)
      get_deflog()->warn("update_rsync: {} has {} key lines past the first {}, not served", c.name_, left_out,
                         kKeyLinesPerInstance);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].size() <= 4) continue;
      auto key = parse_public_key(pieces[i]);
      if (!key) {
        get_deflog()->warn("update_rsync: {} key line {} is not a plain public key, not served", c.name_, i + 1);
        continue;
      }
      auto [it, fresh] = keys.try_emplace(*key);
      if (fresh) it->second = {rsync_key_id(*key), key->text, {}};
      auto& carriers = it->second.carriers;
      if (carriers.empty() || carriers.back() != &c) carriers.push_back(&c);
    }
  }
  return keys;
}

bool all_of_set(const std::string& s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string::npos;
}

}  // namespace

bool operator<(const PublicKey& a, const PublicKey& b) {
  return a.type != b.type ? a.type < b.type : a.blob < b.blob;
}

std::optional<PublicKey> parse_public_key(const std::string& line) {
  if (line.size() > kMaxKeyLine) return std::nullopt;
  // A double quote only ever belongs to an options prefix.
  for (unsigned char ch : line)
    if (ch < 0x20 || ch == 0x7f || ch == '"') return std::nullopt;
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  PublicKey key;
  key.type = line.substr(0, sp);
  size_t sp2 = line.find(' ', sp + 1);
  key.text = line.substr(0, sp2);
  if (!decode_base64(key.text.substr(sp + 1), key.blob) || !canonical_blob(key.type, key.blob)) return std::nullopt;
  return key;
}

bool is_plain_public_key(const std::string& line) { return parse_public_key(line).has_value(); }

std::string rsync_key_id(const PublicKey& key) { return sha256_hex(key.blob); }

bool is_copy_access_file(const std::string& name) {
  const size_t us = name.find('_');
  if (us == std::string::npos) return false;
  const std::string id = name.substr(0, us);
  const bool key_id = id.size() == 64 && all_of_set(id, "0123456789abcdef");
  const bool line_id = id.size() <= 20 && all_of_set(id, "0123456789");
  if (!key_id && !line_id) return false;
  std::string rest = name.substr(us + 1);
  if (key_id && rest == "session.sh") return true;
  for (const std::string& tail : {std::string("_rsync.conf"), std::string("_bwrap.sh")})
    if (rest.ends_with(tail)) return is_instance_name(rest.substr(0, rest.size() - tail.size()));
  return false;
}

namespace {

std::string conf_name(const ServedKey& k) { return conf_file(k.id, k.carriers.back()->name_); }

void generate_rsync_confs_in(FileBatch& batch, const std::vector<Container>& served,
                             const std::map<PublicKey, ServedKey>& keys, const std::string& data_dir,
                             int idle_seconds) {
  const std::string D = with_slash(data_dir);
  for (const auto& c : served) get_deflog()->info("{} path: {}", c.name_, c.writeable_path_);
  for (const auto& [key, k] : keys) {
    // The session's watch tells the module served by the root rsync runs
    // in: rsync must chroot into it (unset, it goes on unchrooted where
    // chroot fails).
    std::string text = "uid = 0\ngid = 0\nuse chroot = yes\n";
    for (const Container* c : k.carriers)
      text += "[" + c->name_ + "]\n" + "log file = " + kLogPipe + "\n" + "path = " + c->writeable_path_ + "\n" +
              "read only = false\n" + "exclude = lost+found/\n" + "timeout = " + std::to_string(idle_seconds) + "\n" +
              "transfer logging = yes\n" + "log format = " + kTransferFormat + "\n";
    write_or_warn(batch, D + conf_name(k), text, 0600);
  }
}

void append_rsync_keys_in(FileBatch& batch, std::map<std::string, std::string>& lines,
                          const std::vector<Container>& served, const std::map<PublicKey, ServedKey>& keys,
                          const std::string& data_dir, int idle_seconds, const SessionBounds& bounds) {
  const std::string D = with_slash(data_dir);
  auto log = get_deflog();
  log->info("append_rsync_keys {} conts", served.size());
  if (!keys.empty()) {
    ensure_log_dir(D);
    ensure_private_dir(D + kSessionsDir);
  }
  for (const auto& [key, k] : keys) {
    // One session script a key; each carrier's stub runs it.
    write_or_warn(batch, D + session_file(k.id), copy_session_script(k.id, k.carriers, data_dir, idle_seconds, bounds),
                  0755);
    const std::string stub = copy_session_stub(k.id, data_dir);
    for (const Container* c : k.carriers) {
      ensure_log_file(D, c->name_);
      write_or_warn(batch, D + stub_file(k.id, c->name_), stub, 0755);
    }
    lines[k.id] = "command=\"sudo " + D + stub_file(k.id, k.carriers.back()->name_) + "\",restrict " + k.text;
  }
  for (const auto& c : served) {
    size_t left_out = 0;
    const auto pieces = served_lines(c.SSHpubkey_, left_out);
    std::string sizes;
    for (const auto& p : pieces) sizes += std::to_string(p.size()) + " ";
    log->debug("append_rsync_keys {} {} keys sizes: {}", c.name_, pieces.size(), sizes);
  }
}

void update_rsync_keys_in(FileBatch& batch, const std::vector<Container>& served,
                          const std::map<PublicKey, ServedKey>& keys, const std::string& keys_file,
                          const std::string& data_dir, int idle_seconds, const SessionBounds& bounds) {
  std::map<std::string, std::string> lines;
  append_rsync_keys_in(batch, lines, served, keys, data_dir, idle_seconds, bounds);
  std::string text;
  for (const auto& [id, line] : lines) text += line + "\n";
  write_or_warn(batch, keys_file, text, 0644);
}

// The names of the copy-access files in the data directory D.
std::vector<std::string> copy_access_files(const std::string& D) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(D.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir))
    if (is_copy_access_file(e->d_name)) out.emplace_back(e->d_name);
  ::closedir(dir);
  return out;
}

// The copy-access files in the data directory that no served key and
// instance needs: put into `batch` for removal, and returned.
std::set<std::string> remove_unneeded(FileBatch& batch, const std::map<PublicKey, ServedKey>& keys,
                                      const std::string& D, const std::vector<std::string>& existing) {
  std::set<std::string> needed;
  for (const auto& [key, k] : keys) {
    needed.insert(conf_name(k));
    needed.insert(session_file(k.id));
    for (const Container* c : k.carriers) needed.insert(stub_file(k.id, c->name_));
  }
  std::set<std::string> removing;
  for (const auto& name : existing) {
    if (needed.count(name)) continue;
    get_deflog()->info("update_rsync: {} is no longer needed, removing it", name);
    batch.remove(D + name);
    removing.insert(D + name);
  }
  return removing;
}

// What the sessions of each key may still reach: nothing to check for a key
// that every instance it had (those with a stub among `existing`) still
// carries; the directories of its carriers now for one that lost an
// instance, and none for one no longer served.
SessionReach reach_after(const std::map<PublicKey, ServedKey>& keys, const std::vector<std::string>& existing) {
  auto carriers = std::make_shared<std::map<std::string, const ServedKey*>>();
  for (const auto& [key, k] : keys) (*carriers)[k.id] = &k;
  auto had = std::make_shared<std::map<std::string, std::set<std::string>>>();
  const std::string tail = "_bwrap.sh";
  for (const auto& name : existing)
    if (name.size() > 65 + tail.size() && name[64] == '_' && name.ends_with(tail))
      (*had)[name.substr(0, 64)].insert(name.substr(65, name.size() - 65 - tail.size()));
  return [carriers, had](const std::string& id) -> std::optional<std::vector<std::string>> {
    auto k = carriers->find(id);
    if (k == carriers->end()) return std::vector<std::string>{};
    std::set<std::string> now;
    std::vector<std::string> dirs;
    for (const Container* c : k->second->carriers) {
      now.insert(c->name_);
      dirs.push_back(c->writeable_path_);
    }
    auto h = had->find(id);
    if (h == had->end() || std::includes(now.begin(), now.end(), h->second.begin(), h->second.end()))
      return std::nullopt;
    return dirs;
  };
}

// The owner of a session slot file OWNER.N: a key id (N up to
// kSessionsPerKey) or an instance name (N a slot number); "" for any other
// file (the host's slots and the gate among them, which stay).
std::string slot_owner(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size() || dot + 5 < name.size() || name[dot + 1] == '0' ||
      !all_of_set(name.substr(dot + 1), "0123456789"))
    return "";
  const std::string owner = name.substr(0, dot);
  if (owner.size() == 64 && all_of_set(owner, "0123456789abcdef"))
    return name.size() == dot + 2 && name[dot + 1] <= '0' + kSessionsPerKey ? owner : "";
  return is_instance_name(owner) ? owner : "";
}

// The session slots of keys no longer served and of instances that carry
// no served key any more, each removed only while no session holds it: a
// session that still runs keeps its slots.
void remove_unheld_slots(const std::map<PublicKey, ServedKey>& keys, const std::string& data_dir) {
  const std::string dir = with_slash(data_dir) + kSessionsDir + "/";
  std::set<std::string> served;
  for (const auto& [key, k] : keys) {
    served.insert(k.id);
    for (const Container* c : k.carriers) served.insert(c->name_);
  }
  std::vector<std::string> unserved;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string owner = slot_owner(e->d_name);
    if (!owner.empty() && !served.count(owner)) unserved.push_back(dir + e->d_name);
  }
  ::closedir(d);
  for (const auto& path : unserved) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace

void generate_rsync_confs(const std::vector<Container>& served, const std::string& data_dir, int idle_seconds) {
  FileBatch batch;
  generate_rsync_confs_in(batch, served, served_keys(served), data_dir, idle_seconds);
  commit_or_warn(batch);
}

void append_rsync_keys(std::map<std::string, std::string>& lines, const std::vector<Container>& served,
                       const std::string& data_dir) {
  FileBatch batch;
  append_rsync_keys_in(batch, lines, served, served_keys(served), data_dir, kCopyIdleSeconds, {});
  commit_or_warn(batch);
}

void update_rsync_keys(const std::vector<Container>& served, const std::string& keys_file,
                       const std::string& data_dir) {
  FileBatch batch;
  update_rsync_keys_in(batch, served, served_keys(served), keys_file, data_dir, kCopyIdleSeconds, {});
  commit_or_warn(batch);
}

bool update_rsync(const std::vector<Container>& targets, const std::vector<Container>& currents,
                  const std::string& keys_file, const std::string& data_dir, int idle_seconds,
                  const SessionBounds& bounds) {
  auto log = get_deflog();
  FileLock lock(keys_file + ".lock", kLockWait);
  if (!lock.held()) {
    log->warn("update_rsync: {}, skipped", lock.why_not_held(keys_file + ".lock"));
    return false;
  }
  const std::string D = with_slash(data_dir);
  if (!plain_path(D)) {
    log->error("update_rsync: data directory {} is not a plain absolute path", data_dir);
    return false;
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
  const auto keys = served_keys(served);
  const auto existing = copy_access_files(D);
  FileBatch batch;
  generate_rsync_confs_in(batch, served, keys, data_dir, idle_seconds);
  update_rsync_keys_in(batch, served, keys, keys_file, data_dir, idle_seconds, bounds);
  const auto removing = remove_unneeded(batch, keys, D, existing);
  {
    // No session starts while the files are replaced, and none that could
    // reach what the new files take away runs once they are.
    ensure_private_dir(D + kSessionsDir);
    CopySessionGate gate(D + kSessionsDir, kLockWait);
    if (!gate.held()) {
      log->warn("update_rsync: {}, skipped", gate.why_not_held());
      return false;
    }
    end_sessions_beyond(D + kSessionsDir, bounds.per_host, reach_after(keys, existing));
    commit_or_warn(batch, removing);
  }
  remove_unheld_slots(keys, data_dir);
  return true;
}

namespace {

// What a rewrite is made of: each container with the key text it is served
// (that of its last namesake target, as update_rsync takes it).
std::set<std::tuple<std::string, std::string, std::string>> containers_of(
    const std::vector<Container>& targets, const std::vector<const Container*>& currents) {
  std::map<std::string, const std::string*> keys_of;
  for (const auto& t : targets) keys_of[t.name_] = &t.SSHpubkey_;
  std::set<std::tuple<std::string, std::string, std::string>> out;
  for (const Container* c : currents) {
    if (is_vm_record(*c)) continue;
    auto k = keys_of.find(c->name_);
    out.emplace(c->name_, c->writeable_path_, k == keys_of.end() ? std::string() : *k->second);
  }
  return out;
}

std::vector<const Container*> those(const std::vector<Container>& currents,
                                    const CopyAccessRewrites::Finished& finished = {}) {
  std::vector<const Container*> out;
  for (const auto& c : currents)
    if (!finished || finished(c)) out.push_back(&c);
  return out;
}

}  // namespace

void CopyAccessRewrites::rewrite(const std::vector<Container>& targets, const std::vector<Container>& currents,
                                 const std::string& keys_file, const std::string& data_dir) {
  if (update_rsync(targets, currents, keys_file, data_dir)) given_ = containers_of(targets, those(currents));
}

bool CopyAccessRewrites::listing_changed(const std::vector<Container>& targets,
                                         const std::vector<Container>& currents) const {
  return !given_ || containers_of(targets, those(currents)) != *given_;
}

bool CopyAccessRewrites::refresh(const std::vector<Container>& targets, const std::vector<Container>& currents,
                                 const Finished& finished, const std::string& keys_file,
                                 const std::string& data_dir) {
  const auto taking = those(currents, finished);
  auto now = containers_of(targets, taking);
  if (given_ && now == *given_) return false;
  std::vector<Container> served;
  for (const Container* c : taking) served.push_back(*c);
  if (!update_rsync(targets, served, keys_file, data_dir)) return false;
  given_ = std::move(now);
  return true;
}

}  // namespace tarn
