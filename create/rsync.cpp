#include "create/rsync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string_view>

#include "foundation/base64.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/private_files.h"
#include "foundation/strutil.h"
#include "instances/stream.h"

namespace tarn {

namespace {

constexpr size_t kMaxKeyLine = 16 * 1024;
constexpr auto kLockWait = std::chrono::seconds(5);
// Inside the sandbox: every module's log file, a pipe of the connection
// whose reader outside appends rsync's lines to the instance's log and keeps
// its transfer lines (the format below) to itself.
constexpr const char* kLogPipe = "/run/copy-log";
constexpr const char* kTransferFormat = "ostrid-copied %m %i";
// Seconds the log reader has, once the sandbox ended, to write out what the
// pipe still holds.
constexpr int kLogDrainSeconds = 5;
// Processes of a sandbox its watch looks at, at most (a session runs two or
// three).
constexpr int kWatchedProcesses = 64;

// `take VAR PREFIX COUNT`: locks one free slot among PREFIX.1 ... PREFIX.COUNT
// and keeps its descriptor (its number in VAR), so the shell and what it
// starts hold the slot until the last of them ends. One perl takes the
// first free one among descriptors the shell opened (a lock belongs to the
// opened file, which the shell shares), however many are taken. A slot file
// removed between its open and its lock (the daemon removes the unheld slots
// of keys and instances it no longer serves) has no name left: it is let go
// and the files are opened again, since a slot held under a name that is
// gone would let one more session run beside the file made new in its
// place.
constexpr const char* kTakeSlot = R"sh(take() {
  local tries n fd r at fds
  for tries in 1 2 3; do
    fds=()
    for ((n = 1; n <= $3; n++)); do exec {fd}>>"$2.$n" || return 1; fds+=("$fd"); done
    at=$(perl -MFcntl=:flock -e 'for (@ARGV) { my $h; open($h, ">>&=", $_) && flock($h, LOCK_EX | LOCK_NB) || next; if ((stat $h)[3]) { print; exit 0 } $gone = 1; flock($h, LOCK_UN) } exit($gone ? 3 : 1)' "${fds[@]}")
    r=$?
    for fd in "${fds[@]}"; do [ "$fd" = "$at" ] || exec {fd}>&-; done
    if [ $r -eq 0 ]; then printf -v "$1" %s "$at"; return 0; fi
    [ $r -eq 3 ] || return 1
  done
  return 1
}
)sh";

// The reader of the log pipe. rsync's lines ("DATE TIME [PID] TEXT") go to
// the log of the module this connection chose (named in rsync's "rsync to"
// or "rsync on" line; those before it are kept until then, and go to the one
// carrier's log when no module was named); a transfer line is never logged,
// and one that sent, received or made an item (not only changed the
// attributes of one, or deleted it) marks the connection as a copy. It
// prints the module copied to, if any, at the end. The module named there is
// the client's path text (rsync strips a module's name from a path only
// where it is there): it says whose log the lines go to, and nothing else;
// what the session serves, the watch learns from the kernel. Only the key's
// modules count: COPY_MODULES in its environment lists them ("A|B"),
// COPY_LOGS gives "MODULE=FD" for the logs the script opened for it. They
// come through the environment: a command line naming instances would make
// the reader pass for a process of theirs (Destroy ends those).
//
// It never stops reading, so rsync never waits on its log: a line that
// cannot be written is dropped, and one line says how many were once a
// line can be written again (or at the end). awk ends at a failed write of
// its own, so each line goes out in pieces that fit the emptied buffer and
// is flushed by hand, whose failure it survives; it opens only descriptors
// the script opened for it (/dev/fd), never creates a file. It takes each
// line as it comes (mawk, Debian's awk, reads a pipe in whole blocks unless
// interactive), so a session that ends leaves the reader nothing it has not
// seen.
constexpr const char* kLogReader = R"awk(
function write(s,  i) {
  if (dest == "") return 0
  for (i = 1; i <= length(s); i += 512) {
    printf "%s", substr(s, i, 512) >> dest
    if (fflush(dest) < 0) { close(dest); return 0 }
  }
  return 1
}
function note() {
  if (dropped && !said && write("copy session: " dropped " log lines could not be written, left out\n")) said = 1
}
function emit(text) {
  note()
  if (write(text "\n")) return 1
  dropped++
  return 0
}
function put(text) {
  if (written >= cap) {
    if (!cut) emit("copy session: later log lines left out")
    cut = 1
    return
  }
  if (emit(text)) written += length(text) + 1
}
function take(m,  i) {
  module = m; dest = (m in fd) ? "/dev/fd/" fd[m] : ""
  for (i = 1; i <= held; i++) put(line[i])
  held = 0
}
BEGIN {
  n = split(ENVIRON["COPY_MODULES"], name, "|"); for (i = 1; i <= n; i++) ours[name[i]] = 1
  k = split(ENVIRON["COPY_LOGS"], pair, " "); for (i = 1; i <= k; i++) { j = index(pair[i], "="); fd[substr(pair[i], 1, j - 1)] = substr(pair[i], j + 1) }
}
$4 == "ostrid-copied" {
  if (module == "" && ($5 in ours)) take($5)
  if ($5 == module && $6 ~ /^[<>ch]/) copied = 1
  next
}
module == "" && $4 == "rsync" && ($5 == "to" || $5 == "on") {
  m = $6; sub(/\/.*/, "", m)
  if (m in ours) take(m)
}
module == "" { if (held < 64) line[++held] = $0; next }
{ put($0) }
END {
  if (module == "" && held > 0 && n == 1) take(name[1])
  note()
  if (copied) print module
}
)awk";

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

std::string log_path(const std::string& D, const std::string& name) {
  return D + "instance_extra_logs/" + name;
}

// The directory of the session slots, root's alone.
constexpr const char* kSessionsDir = "copy_sessions";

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

// The configuration of a key is named after the last instance carrying it.
std::string conf_file(const std::string& key_id, const std::string& last_carrier) {
  return key_id + "_" + last_carrier + "_rsync.conf";
}
std::string conf_name(const ServedKey& k) { return conf_file(k.id, k.carriers.back()->name_); }
std::string script_name(const ServedKey& k, const Container& c) { return k.id + "_" + c.name_ + "_bwrap.sh"; }

// Script lines that, when `condition` holds, say `message` on standard error
// and end with `status` before anything runs.
std::string refuse_if(const std::string& condition, const std::string& message, int status) {
  return "if " + condition + "; then\n  echo \"" + message + "\" >&2\n  exit " + std::to_string(status) + "\nfi\n";
}

bool all_of_set(const std::string& s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string::npos;
}

// The shell function that runs the log reader: the logs of the key's
// instances `names` (blank-separated) opened for it, as "MODULE=FD".
std::string log_reader_function(const std::string& D, const std::string& names, const std::string& modules) {
  std::string s;
  s += "reader() {\n";
  s += "  local m fd fds= awk=(awk)\n";
  s += "  for m in " + names + "; do\n";
  s += "    { exec {fd}>>\"" + D + "instance_extra_logs/$m\"; } 2>/dev/null && fds=\"$fds $m=$fd\"\n";
  s += "  done\n";
  s += "  [ -x /usr/bin/mawk ] && awk=(/usr/bin/mawk -W interactive)\n";
  s += "  COPY_MODULES='" + modules + "' COPY_LOGS=$fds exec \"${awk[@]}\" -v 'cap=" +
       std::to_string(kSessionLogBytes) + "' '" + kLogReader + "'\n";
  s += "}\n";
  return s;
}

// The shell functions a session is watched with: alive() while the
// connection it serves is there, walk() that lists the sandbox's processes
// (procs) for a look, busy() while they made progress within
// `idle_seconds`.
std::string session_watch(int idle_seconds) {
  std::string s;
  // The session lives as long as the connection it serves: the nearest
  // sshd above the script (or, run otherwise, its caller), known by its
  // start time, so a reused process id never passes for it.
  s += "stat_of() {\n";
  s += "  local t\n";
  s += "  read -r t <\"/proc/$1/stat\" 2>/dev/null || return 1\n";
  s += "  f=(${t##*) })\n";
  s += "}\n";
  s += "conn=$PPID\n";
  s += "p=$PPID\n";
  s += "for _ in 1 2 3 4; do\n";
  s += "  read -r comm <\"/proc/$p/comm\" 2>/dev/null || break\n";
  s += "  case $comm in sshd|sshd-session) conn=$p; break ;; esac\n";
  s += "  stat_of \"$p\" || break\n";
  s += "  p=${f[1]}\n";
  s += "done\n";
  s += "stat_of \"$conn\" && born=${f[19]}\n";
  s += "alive() { stat_of \"$conn\" && [ \"${f[19]}\" = \"$born\" ]; }\n";
  // The sandbox's processes, its first process first: those below it (what
  // is orphaned inside goes to that first process), followed through their
  // children lists, so a look costs what the session runs, never what the
  // host runs; a bounded number of them.
  s += "walk() {\n";
  s += "  local p t kids todo=(\"$init\")\n";
  s += "  procs=()\n";
  s += "  [ -n \"$init\" ] || return 0\n";
  s += "  while [ ${#todo[@]} -gt 0 ] && [ ${#procs[@]} -lt " + std::to_string(kWatchedProcesses) + " ]; do\n";
  s += "    p=${todo[-1]}\n";
  s += "    unset 'todo[-1]'\n";
  s += "    procs+=(\"$p\")\n";
  s += "    for t in /proc/$p/task/*/children; do\n";
  s += "      kids=()\n";
  s += "      read -r -a kids <\"$t\"\n";
  s += "      todo+=(\"${kids[@]}\")\n";
  s += "    done\n";
  s += "  done 2>/dev/null\n";
  s += "}\n";
  // Progress: bytes the sandbox's processes read or wrote, looked at every
  // few seconds. A wait that no timeout of rsync or sshd covers (a FIFO's
  // open, a full pipe, a stopped reader) moves none.
  const int every = std::clamp(idle_seconds / 120, 1, 5);
  const std::string micro = "000000";
  s += "moved() {\n";
  s += "  local p l n=0\n";
  s += "  for p in \"${procs[@]}\"; do\n";
  s += "    while read -r l; do case $l in [rw]char:*) n=$((n + ${l#*: })) ;; esac; done <\"/proc/$p/io\"\n";
  s += "  done 2>/dev/null\n";
  s += "  moved=$n\n";
  s += "}\n";
  s += "busy() {\n";
  s += "  local now=${EPOCHREALTIME//[!0-9]/}\n";
  s += "  [ -n \"$init\" ] && [ $((now - sampled)) -ge " + std::to_string(every) + micro + " ] || return 0\n";
  s += "  sampled=$now\n";
  s += "  moved\n";
  s += "  [ \"$moved\" = \"$last\" ] || { last=$moved; since=$now; }\n";
  s += "  [ $((now - since)) -lt " + std::to_string(std::max(idle_seconds, 1)) + micro + " ]\n";
  s += "}\n";
  return s;
}

// The shell functions that hold a session to the instances its key still
// reaches. listed() holds for a carrier while the daemon serves it with this
// key (its script of the key is in place: the rewrite that drops the
// instance, or the key from it, removes it) and its directory is there (an
// instance removed before that rewrite). What a connection serves is what
// the kernel says, never what the client wrote: rsync, root, chroots into
// the module it serves, whatever path it was sent, and bwrap binds each
// carrier's directory at the daemon's own path, so a process's root is the
// same directory (device and inode) as its carrier's outside. rooted()
// holds for a process of the sandbox whose root is the directory of a
// listed carrier (a directory removed meanwhile matches none), fails for one
// whose root is another, and answers 2 for one that is gone. served() holds
// while every process of the sandbox is in the sandbox's own root (that of
// its first process, which never chroots) or a listed carrier's directory,
// some carrier being listed while none has chrooted, and the session's
// instance slot is one of a listed carrier: a slot of a carrier that left
// counts for nothing, so it is given up for one of a listed carrier, or the
// session ends. A look is a few stat() calls per process.
std::string session_served(const std::string& slots, const std::string& script_prefix,
                           const std::vector<const Container*>& reach, const std::string& names, int per_instance) {
  std::string s;
  s += "listed() {\n";
  s += "  case $1 in\n";
  for (const Container* c : reach) s += "    " + c->name_ + ") [ -d " + c->writeable_path_ + " ] ;;\n";
  s += "    *) false ;;\n";
  s += "  esac && [ -e " + script_prefix + "$1_bwrap.sh ]\n";
  s += "}\n";
  s += "rooted() {\n";
  for (const Container* c : reach)
    s += "  [ /proc/$1/root -ef " + c->writeable_path_ + " ] && { listed " + c->name_ + "; return; }\n";
  s += "  [ -e /proc/$1/root ] || return 2\n";
  s += "  false\n";
  s += "}\n";
  s += "served() {\n";
  s += "  local p m chose= old=$instance_slot\n";
  s += "  for p in \"${procs[@]:1}\"; do\n";
  s += "    [ /proc/$p/root -ef /proc/$init/root ] && continue\n";
  s += "    rooted \"$p\"\n";
  s += "    case $? in 0) chose=1 ;; 1) return 1 ;; esac\n";
  s += "  done\n";
  s += "  [ -n \"$chose\" ] || for m in " + names + "; do listed $m && break; done || return 1\n";
  s += "  listed \"$slot_of\" && return 0\n";
  s += "  instance_slot=\n";
  s += "  for m in " + names + "; do listed $m && take instance_slot " + slots + "$m " +
       std::to_string(per_instance) + " && break; done\n";
  s += "  [ -n \"$instance_slot\" ] || return 1\n";
  s += "  exec {old}>&-\n";
  s += "  slot_of=$m\n";
  s += "}\n";
  return s;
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
  for (const std::string& tail : {std::string("_rsync.conf"), std::string("_bwrap.sh")})
    if (rest.ends_with(tail)) return is_instance_name(rest.substr(0, rest.size() - tail.size()));
  return false;
}

std::string rsync_sandbox_script(const std::string& key_id, const Container& instance,
                                 const std::vector<const Container*>& carriers, const std::string& data_dir,
                                 int idle_seconds, const SessionBounds& bounds) {
  const std::string D = with_slash(data_dir);
  const std::string conf = D + conf_file(key_id, (carriers.empty() ? instance : *carriers.back()).name_);
  std::vector<std::string> args = {"--new-session", "--die-with-parent", "--cap-drop ALL"};
  for (const char* cap : kKeptCaps) args.push_back(std::string("--cap-add ") + cap);
  args.insert(args.end(), {"--dev /dev", "--proc /proc", "--ro-bind " + conf + " " + conf,
                           "--ro-bind /usr/bin/rsync /usr/bin/rsync", "--ro-bind /lib /lib",
                           "--ro-bind /lib64 /lib64", "--ro-bind /usr/lib /usr/lib",
                           std::string("--bind \"$run/log\" ") + kLogPipe});
  // A carrier that is gone took its directory with it: its directory is
  // bound when it exists, so the other carriers' sessions still start. The
  // sources are the daemon's own paths, never one an instance can redirect.
  std::string modules;
  for (const Container* c : carriers) {
    args.push_back("--bind-try " + c->writeable_path_ + " " + c->writeable_path_);
    modules += (modules.empty() ? "" : "|") + c->name_;
  }
  if (modules.empty()) modules = instance.name_;
  const std::vector<const Container*> reach = carriers.empty() ? std::vector<const Container*>{&instance} : carriers;
  std::string names = modules;
  std::replace(names.begin(), names.end(), '|', ' ');
  // rsync chroots into the module; the working directory must exist whichever
  // carrier is gone.
  args.insert(args.end(), {"--tmpfs /tmp", "--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                           "--chdir /", "--json-status-fd 5"});
  // sshd runs the script with no arguments (the forced command); whoever
  // runs it otherwise, through sudo, must not steer the root rsync with
  // options of their own.
  std::string s = "#!/bin/bash\n";
  s += refuse_if("[ $# -ne 0 ]", "copy access takes no arguments", 2);
  // Slots held (by this shell and the sandbox) until the session ends: one
  // of the key's, one of an instance carrying the key (the first with one
  // free: a carrier that others fill takes nothing from the key's other
  // carriers) and one of the host's; without all three, nothing starts.
  const std::string slots = D + kSessionsDir + "/";
  s += kTakeSlot;
  // A slot is the one `take` set here, never one the environment brought.
  s += "key_slot= instance_slot= host_slot=\n";
  s += "take key_slot " + slots + key_id + " " + std::to_string(kSessionsPerKey) + "\n";
  s += refuse_if("[ -z \"$key_slot\" ]",
                 "copy access: at most " + std::to_string(kSessionsPerKey) +
                     " copy sessions of this key run at once; try again when one has ended",
                 1);
  s += "for m in " + names + "; do take instance_slot " + slots + "$m " + std::to_string(bounds.per_instance) +
       " && break; done\n";
  s += refuse_if("[ -z \"$instance_slot\" ]",
                 "copy access: at most " + std::to_string(bounds.per_instance) +
                     " copy sessions of an instance run at once, and every instance of this key has that many; "
                     "try again when one has ended",
                 1);
  s += "slot_of=$m\n";
  s += "take host_slot " + slots + "host " + std::to_string(bounds.per_host) + "\n";
  s += refuse_if("[ -z \"$host_slot\" ]",
                 "copy access: at most " + std::to_string(bounds.per_host) +
                     " copy sessions run at once on this host; try again when one has ended",
                 1);
  // The shell's own complaints (a job it ended, a write to a connection
  // that went) are not the client's, and must not end it; what the sandbox
  // and the report say is (fd 7).
  s += "exec 7>&2 2>/dev/null\n";
  // The log pipe and its reader; the shell holds the pipe open too (fd 8),
  // so neither end blocks whether or not rsync ever opens it, and the reader
  // ends once rsync and the shell have closed it. The reader holds the
  // reader pipe (fd 3) until it ends, so the shell sees when it did. The
  // instance slot is the shell's alone (the sandbox dies with it), so that
  // the watch can give it up for another.
  s += "run=$(mktemp -d /run/ostrid-copy.XXXXXX) || exit 1\n";
  s += "trap 'rm -rf \"$run\"' EXIT\n";
  s += "mkfifo -m 0600 \"$run/log\" \"$run/reader\" \"$run/sandbox\" || exit 1\n";
  s += "exec 8<>\"$run/log\" 3<>\"$run/reader\" 6<\"$run/reader\" || exit 1\n";
  s += log_reader_function(D, names, modules);
  s += "reader <\"$run/log\" >\"$run/copied\" 6<&- 7>&- 8>&- {instance_slot}>&- &\n";
  s += "reader=$!\n";
  s += "exec 3>&-\n";
  s += session_watch(idle_seconds);
  s += session_served(slots, D + key_id + "_", reach, names, bounds.per_instance);
  // bwrap reports the sandbox's first process on the status pipe and
  // closes it when it ends; the shell, the sandbox's parent, ends it (by
  // job, never by a process id that may have been reused) when the
  // connection went, nothing moved for the idle time or the instance it
  // serves left. The sandbox dies with bwrap, and everything in it with its
  // first process; the log reader gets what rsync wrote and ends after it
  // (below). Its options, which name the carriers' directories, reach bwrap
  // in a file.
  s += "printf '%s\\0' \\\n";
  for (const auto& a : args) s += a + " \\\n";
  s += ">\"$run/args\" || exit 1\n";
  s += "exec 5<>\"$run/sandbox\" 4<\"$run/sandbox\" {args}<\"$run/args\" || exit 1\n";
  s += "bwrap --args \"$args\" rsync --server --daemon --config=" + conf +
       " . <&0 2>&7 4<&- 6<&- 7>&- 8>&- {instance_slot}>&- &\n";
  s += "sandbox=$!\n";
  s += "exec 5>&- {args}<&-\n";
  s += "init= last= since=${EPOCHREALTIME//[!0-9]/} sampled=$since\n";
  s += "while read -r -t 1 -u 4 line; r=$?; [ $r -eq 0 ] || [ $r -gt 128 ]; do\n";
  s += "  case $line in *'\"child-pid\": '*) init=${line#*'\"child-pid\": '}; init=${init%%[!0-9]*} ;; esac\n";
  s += "  walk\n";
  s += "  alive && busy && served && continue\n";
  s += "  kill -KILL %bwrap 2>/dev/null\n";
  s += "  break\n";
  s += "done\n";
  s += "wait \"$sandbox\"\n";
  s += "status=$?\n";
  // The reader drains what the pipe still holds and ends (its end of the
  // reader pipe closes); one that cannot (stopped, or its log hangs) is
  // ended with the session.
  s += "exec 4<&- 8>&-\n";
  s += "read -r -t " + std::to_string(kLogDrainSeconds) + " -u 6; [ $? -le 128 ] || kill -KILL %reader 2>/dev/null\n";
  s += "wait \"$reader\"\n";
  // A log the sessions took past the instance's bound moves aside as the
  // daemon's own writes move it: the newest bytes and one older file.
  s += "for m in " + names + "; do\n";
  s += "  f=" + D + "instance_extra_logs/$m\n";
  s += "  [ \"$(stat -c %s -- \"$f\" 2>/dev/null || echo 0)\" -le " + std::to_string(kInstanceLogBytes) +
       " ] || mv -f -- \"$f\" \"$f.1\"\n";
  s += "done\n";
  // One report for the module copied to (one connection copies into one
  // module), and only for the modules of this key.
  s += "if [ \"$status\" -eq 0 ]; then\n";
  s += "  while read -r module; do\n";
  s += "    case \"$module\" in\n";
  s += "      " + modules + ") python3 " + state_root_of(data_dir) + "/report_copy_success.py \"$module\" 2>&7 || true ;;\n";
  s += "    esac\n";
  s += "  done <\"$run/copied\"\n";
  s += "fi\n";
  return s;
}

namespace {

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
    for (const Container* c : k.carriers) {
      ensure_log_file(D, c->name_);
      write_or_warn(batch, D + script_name(k, *c),
                    rsync_sandbox_script(k.id, *c, k.carriers, data_dir, idle_seconds, bounds), 0755);
    }
    lines[k.id] = "command=\"sudo " + D + script_name(k, *k.carriers.back()) + "\",restrict " + k.text;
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

// The copy-access files in the data directory that no served key and
// instance needs: put into `batch` for removal, and returned.
std::set<std::string> remove_unneeded(FileBatch& batch, const std::map<PublicKey, ServedKey>& keys,
                                      const std::string& data_dir) {
  const std::string D = with_slash(data_dir);
  std::set<std::string> needed;
  for (const auto& [key, k] : keys) {
    needed.insert(conf_name(k));
    for (const Container* c : k.carriers) needed.insert(script_name(k, *c));
  }
  std::set<std::string> removing;
  DIR* dir = ::opendir(D.c_str());
  if (!dir) return removing;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (!is_copy_access_file(name) || needed.count(name)) continue;
    get_deflog()->info("update_rsync: {} is no longer needed, removing it", name);
    batch.remove(D + name);
    removing.insert(D + name);
  }
  ::closedir(dir);
  return removing;
}

// The owner of a session slot file OWNER.N: a key id (N up to
// kSessionsPerKey) or an instance name (N a slot number); "" for any other
// file (the host's slots among them, which stay).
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
  if (!plain_path(with_slash(data_dir))) {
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
  FileBatch batch;
  generate_rsync_confs_in(batch, served, keys, data_dir, idle_seconds);
  update_rsync_keys_in(batch, served, keys, keys_file, data_dir, idle_seconds, bounds);
  commit_or_warn(batch, remove_unneeded(batch, keys, data_dir));
  remove_unheld_slots(keys, data_dir);
  return true;
}

namespace {

// What a rewrite is made of: each container with the key text it is served
// (that of its last namesake target, as update_rsync takes it).
std::set<std::tuple<std::string, std::string, std::string>> containers_of(const std::vector<Container>& targets,
                                                                          const std::vector<Container>& currents) {
  std::map<std::string, const std::string*> keys_of;
  for (const auto& t : targets) keys_of[t.name_] = &t.SSHpubkey_;
  std::set<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& c : currents) {
    if (is_vm_record(c)) continue;
    auto k = keys_of.find(c.name_);
    out.emplace(c.name_, c.writeable_path_, k == keys_of.end() ? std::string() : *k->second);
  }
  return out;
}

}  // namespace

void CopyAccessRewrites::rewrite(const std::vector<Container>& targets, const std::vector<Container>& currents,
                                 const std::string& keys_file, const std::string& data_dir) {
  if (update_rsync(targets, currents, keys_file, data_dir)) given_ = containers_of(targets, currents);
}

bool CopyAccessRewrites::listing_changed(const std::vector<Container>& targets,
                                         const std::vector<Container>& currents) const {
  return containers_of(targets, currents) != given_;
}

}  // namespace tarn
