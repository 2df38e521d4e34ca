#include "create/copy_session_script.h"

#include <algorithm>
#include <string>
#include <vector>

#include "create/copy_access_paths.h"
#include "instances/stream.h"

namespace tarn {

using namespace copy_access;

namespace {

// Seconds the log reader has, once the sandbox ended, to write out what the
// pipe still holds.
constexpr int kLogDrainSeconds = 5;
// Processes of a sandbox its watch looks at, at most (a session runs two or
// three).
constexpr int kWatchedProcesses = 64;
// Seconds a session waits for the gate a rewrite holds (the rewrite itself
// gives up on the gate after 5 s).
constexpr int kGateWaitSeconds = 30;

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


// The state root is the parent of the data directory.
std::string state_root_of(const std::string& data_dir) {
  std::string d = data_dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  auto slash = d.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : d.substr(0, slash);
}

// Script lines that, when `condition` holds, say `message` on standard error
// and end with `status` before anything runs.
std::string refuse_if(const std::string& condition, const std::string& message, int status) {
  return "if " + condition + "; then\n  echo \"" + message + "\" >&2\n  exit " + std::to_string(status) + "\nfi\n";
}

// `enter`: takes the gate of the sessions shared (its descriptor in $gate)
// through the turnstile, so that a rewrite that holds the turnstile lets no
// new session in while it waits for the gate. A gate file removed meanwhile
// is let go and opened again, as `take` does with a slot; one held longer
// than kGateWaitSeconds (a rewrite that does not end) refuses the session.
// `leave` lets the gate go.
std::string gate_functions(const std::string& slots) {
  std::string s;
  s += "enter() {\n";
  s += "  local t r\n";
  s += "  for r in 1 2 3; do\n";
  s += "    exec {t}>>" + slots + kTurnstile + " {gate}>>" + slots + kGate + " || return 1\n";
  s += "    perl -MFcntl=:flock -e 'alarm " + std::to_string(kGateWaitSeconds) +
       "; my ($t, $g); open($t, \">>&=\", $ARGV[0]) && open($g, \">>&=\", $ARGV[1]) && flock($t, LOCK_EX) && "
       "flock($g, LOCK_SH) || exit 1; exit((stat $g)[3] ? 0 : 3)' \"$t\" \"$gate\"\n";
  s += "    r=$?\n";
  s += "    exec {t}>&-\n";
  s += "    [ $r -eq 0 ] && return 0\n";
  s += "    leave\n";
  s += "    [ $r -eq 3 ] || return 1\n";
  s += "  done\n";
  s += "  return 1\n";
  s += "}\n";
  s += "leave() { [ -z \"$gate\" ] || exec {gate}>&-; gate=; }\n";
  return s;
}

// The shell function that runs the log reader: the logs of the key's
// instances opened for it, as "MODULE=FD".
std::string log_reader_function(const std::string& D, const std::string& modules) {
  std::string s;
  s += "reader() {\n";
  s += "  local m fd fds= awk=(awk)\n";
  s += "  for m in \"${names[@]}\"; do\n";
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
// key (its stub is in place: the rewrite that drops the instance, or the key
// from it, removes it, and ends the sessions that could still reach it) and
// its directory is there (an instance removed before that rewrite). What a
// connection serves is what the kernel says, never what the client wrote:
// rsync, root, chroots into the module it serves, whatever path it was sent,
// and bwrap binds each carrier's directory at the daemon's own path, so a
// process's root is the same directory (device and inode) as its carrier's
// outside. rooted() holds for a process of the sandbox whose root is the
// directory of a listed carrier (a directory removed meanwhile matches
// none), fails for one whose root is another, and answers 2 for one that is
// gone; it tries the carrier the process matched last first, so a steady
// session's look costs the same whatever the number of carriers. served()
// holds while every process of the sandbox is in the sandbox's own root
// (that of its first process, which never chroots) or a listed carrier's
// directory, some carrier being listed while none has chrooted. Once rsync
// chose a carrier, the session counts against that one if it has a slot
// free (charge(), once), else it keeps the slot it has: no change to
// another carrier ends it. A look is a few stat() calls per process.
std::string session_served(const std::string& slots, const std::string& stub_prefix, int per_instance) {
  std::string s;
  s += "listed() { [ -n \"${dir[$1]}\" ] && [ -d \"${dir[$1]}\" ] && [ -e " + stub_prefix + "\"$1\"_bwrap.sh ]; }\n";
  s += "rooted() {\n";
  s += "  local m=${at[$1]}\n";
  s += "  [ -n \"$m\" ] && [ /proc/$1/root -ef \"${dir[$m]}\" ] && { listed \"$m\"; return; }\n";
  s += "  for m in \"${names[@]}\"; do\n";
  s += "    [ /proc/$1/root -ef \"${dir[$m]}\" ] && { at[$1]=$m; listed \"$m\"; return; }\n";
  s += "  done\n";
  s += "  [ -e /proc/$1/root ] || return 2\n";
  s += "  false\n";
  s += "}\n";
  s += "served() {\n";
  s += "  local p chose=\n";
  s += "  for p in \"${procs[@]:1}\"; do\n";
  s += "    [ /proc/$p/root -ef /proc/$init/root ] && continue\n";
  s += "    rooted \"$p\"\n";
  s += "    case $? in 0) chose=${at[$p]} ;; 1) return 1 ;; esac\n";
  s += "  done\n";
  s += "  if [ -z \"$chose\" ]; then\n";
  s += "    listed \"$any\" && return 0\n";
  s += "    for any in \"${names[@]}\"; do listed \"$any\" && return 0; done\n";
  s += "    any=${names[0]}\n";
  s += "    return 1\n";
  s += "  fi\n";
  s += "  [ -n \"$charged\" ] || charge \"$chose\"\n";
  s += "}\n";
  s += "charge() {\n";
  s += "  local old=$instance_slot\n";
  s += "  charged=1\n";
  s += "  [ \"$slot_of\" != \"$1\" ] || return 0\n";
  s += "  take instance_slot " + slots + "\"$1\" " + std::to_string(per_instance) + " || return 0\n";
  s += "  exec {old}>&-\n";
  s += "  slot_of=$1\n";
  s += "}\n";
  return s;
}

// register(): the sandbox's first process, by number, start time and boot,
// and the key, in the session's host slot, for a rewrite to find.
std::string register_function(const std::string& key_id) {
  std::string s;
  s += "register() {\n";
  s += "  local boot\n";
  s += "  stat_of \"$init\" && read -r boot </proc/sys/kernel/random/boot_id &&\n";
  s += "    printf '%s %s %s " + key_id + "\\n' \"$init\" \"${f[19]}\" \"$boot\" >\"/proc/self/fd/$host_slot\"\n";
  s += "}\n";
  return s;
}

}  // namespace

std::string copy_session_stub(const std::string& key_id, const std::string& data_dir) {
  return "#!/bin/bash\nexec " + with_slash(data_dir) + session_file(key_id) + " \"$@\"\n";
}

std::string copy_session_script(const std::string& key_id, const std::vector<const Container*>& carriers,
                                const std::string& data_dir, int idle_seconds, const SessionBounds& bounds) {
  const std::string D = with_slash(data_dir);
  const std::string conf = D + conf_file(key_id, carriers.empty() ? std::string() : carriers.back()->name_);
  std::vector<std::string> args = {"--new-session", "--die-with-parent", "--cap-drop ALL"};
  for (const char* cap : kKeptCaps) args.push_back(std::string("--cap-add ") + cap);
  args.insert(args.end(), {"--dev /dev", "--proc /proc", "--ro-bind " + conf + " " + conf,
                           "--ro-bind /usr/bin/rsync /usr/bin/rsync", "--ro-bind /lib /lib",
                           "--ro-bind /lib64 /lib64", "--ro-bind /usr/lib /usr/lib",
                           std::string("--bind \"$run/log\" ") + kLogPipe});
  // A carrier that is gone took its directory with it: its directory is
  // bound when it exists, so the other carriers' sessions still start. The
  // sources are the daemon's own paths, never one an instance can redirect.
  std::string modules, names, dirs;
  for (const Container* c : carriers) {
    args.push_back("--bind-try " + c->writeable_path_ + " " + c->writeable_path_);
    modules += (modules.empty() ? "" : "|") + c->name_;
    names += (names.empty() ? "" : " ") + c->name_;
    dirs += (dirs.empty() ? "" : " ") + ("[" + c->name_ + "]=" + c->writeable_path_);
  }
  // rsync chroots into the module; the working directory must exist whichever
  // carrier is gone.
  args.insert(args.end(), {"--tmpfs /tmp", "--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                           "--chdir /", "--json-status-fd 5"});
  const std::string slots = D + kSessionsDir + "/";
  // sshd runs the script with no arguments (the forced command); whoever
  // runs it otherwise, through sudo, must not steer the root rsync with
  // options of their own.
  std::string s = "#!/bin/bash\n";
  s += refuse_if("[ $# -ne 0 ]", "copy access takes no arguments", 2);
  s += kTakeSlot;
  s += gate_functions(slots);
  // The carriers, and the directory of each, by name.
  s += "names=(" + names + ")\n";
  s += "declare -A dir=(" + dirs + ") at=()\n";
  // Slots held by this shell until the sandbox has ended: one of the key's,
  // one of an instance carrying the key (the first with one free: a carrier
  // that others fill takes nothing from the key's other carriers; once rsync
  // chose one, the session moves to it if it can) and one of the host's;
  // without all three, nothing starts. A slot is the one `take` set here,
  // never one the environment brought.
  s += "key_slot= instance_slot= host_slot= gate= charged= any=${names[0]}\n";
  s += "take key_slot " + slots + key_id + " " + std::to_string(kSessionsPerKey) + "\n";
  s += refuse_if("[ -z \"$key_slot\" ]",
                 "copy access: at most " + std::to_string(kSessionsPerKey) +
                     " copy sessions of this key run at once; try again when one has ended",
                 1);
  s += "for m in \"${names[@]}\"; do take instance_slot " + slots + "$m " + std::to_string(bounds.per_instance) +
       " && break; done\n";
  s += refuse_if("[ -z \"$instance_slot\" ]",
                 "copy access: at most " + std::to_string(bounds.per_instance) +
                     " copy sessions of an instance run at once, and every instance of this key has that many; "
                     "try again when one has ended",
                 1);
  s += "slot_of=$m\n";
  s += "take host_slot " + slots + kHostSlots + " " + std::to_string(bounds.per_host) + "\n";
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
  // slots are the shell's alone, so that they go when the sandbox has ended.
  s += "run=$(mktemp -d /run/ostrid-copy.XXXXXX) || exit 1\n";
  s += "trap 'rm -rf \"$run\"' EXIT\n";
  s += "mkfifo -m 0600 \"$run/log\" \"$run/reader\" \"$run/sandbox\" || exit 1\n";
  s += "exec 8<>\"$run/log\" 3<>\"$run/reader\" 6<\"$run/reader\" || exit 1\n";
  s += log_reader_function(D, modules);
  s += "reader <\"$run/log\" >\"$run/copied\" 6<&- 7>&- 8>&- {key_slot}>&- {instance_slot}>&- {host_slot}>&- &\n";
  s += "reader=$!\n";
  s += "exec 3>&-\n";
  s += session_watch(idle_seconds);
  s += session_served(slots, D + key_id + "_", bounds.per_instance);
  s += register_function(key_id);
  // bwrap reports the sandbox's first process on the status pipe and
  // closes it when it ends; the shell, the sandbox's parent, ends it (by
  // job, never by a process id that may have been reused) when the
  // connection went, nothing moved for the idle time or the instance it
  // serves left. The sandbox dies with bwrap, and everything in it with its
  // first process; the log reader gets what rsync wrote and ends after it
  // (below). Its options, which name the carriers' directories, reach bwrap
  // in a file. It starts within the gate, which the shell lets go once the
  // sandbox's first process is recorded (or bwrap failed).
  s += "printf '%s\\0' \\\n";
  for (const auto& a : args) s += a + " \\\n";
  s += ">\"$run/args\" || exit 1\n";
  s += "exec 5<>\"$run/sandbox\" 4<\"$run/sandbox\" {args}<\"$run/args\" || exit 1\n";
  s += "if ! enter; then\n";
  s += "  echo \"copy access: its files are being rewritten; try again\" >&7\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "bwrap --args \"$args\" rsync --server --daemon --config=" + conf +
       " . <&0 2>&7 4<&- 6<&- 7>&- 8>&- {key_slot}>&- {instance_slot}>&- {host_slot}>&- {gate}>&- &\n";
  s += "sandbox=$!\n";
  s += "exec 5>&- {args}<&-\n";
  s += "init= last= since=${EPOCHREALTIME//[!0-9]/} sampled=$since\n";
  s += "while read -r -t 1 -u 4 line; r=$?; [ $r -eq 0 ] || [ $r -gt 128 ]; do\n";
  s += "  case $line in *'\"child-pid\": '*) init=${line#*'\"child-pid\": '}; init=${init%%[!0-9]*}; register; leave ;; "
       "esac\n";
  s += "  walk\n";
  s += "  alive && busy && served && continue\n";
  s += "  kill -KILL %bwrap 2>/dev/null\n";
  s += "  break\n";
  s += "done\n";
  s += "leave\n";
  s += "wait \"$sandbox\"\n";
  s += "status=$?\n";
  // The session's work is over: its slots go before the log and the report.
  s += "exec {key_slot}>&- {instance_slot}>&- {host_slot}>&-\n";
  // The reader drains what the pipe still holds and ends (its end of the
  // reader pipe closes); one that cannot (stopped, or its log hangs) is
  // ended with the session.
  s += "exec 4<&- 8>&-\n";
  s += "read -r -t " + std::to_string(kLogDrainSeconds) + " -u 6; [ $? -le 128 ] || kill -KILL %reader 2>/dev/null\n";
  s += "wait \"$reader\"\n";
  // A log the sessions took past the instance's bound moves aside as the
  // daemon's own writes move it: the newest bytes and one older file. One
  // stat sizes them all.
  s += "logs=(\"${names[@]/#/" + D + "instance_extra_logs/}\")\n";
  s += "stat -c '%s %n' -- \"${logs[@]}\" >\"$run/sizes\"\n";
  s += "while read -r size f; do [ \"$size\" -le " + std::to_string(kInstanceLogBytes) +
       " ] || mv -f -- \"$f\" \"$f.1\"; done <\"$run/sizes\"\n";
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

}  // namespace tarn
