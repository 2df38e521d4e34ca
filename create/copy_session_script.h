// The programs a copy session runs: the session script of a key, written
// once per key, and the forced command of the key on each instance that
// carries it, a stub that runs the session script.
//
// A session, with a slot of the key (one of kSessionsPerKey), one of an
// instance carrying it and one of the host (flocks on D/copy_sessions/ID.N,
// C.<n>.N and host.N), runs an rsync daemon for one connection inside a
// bubblewrap sandbox that sees only the directories of the instances
// carrying the key (those that still exist), with a reduced capability set;
// no process of it outside the sandbox names an instance on its command line
// (the sandbox's options and the reader's modules come through a file and
// the environment). It starts its sandbox only through the gate of the
// sessions (taken shared, through the turnstile) and, before it lets the
// gate go, records the sandbox's first process in its host slot
// ("PID START_TICKS BOOT_ID KEY_ID"), so a rewrite that holds the gate knows
// every sandbox started from files it is about to replace. Once rsync has
// chrooted into an instance, the session counts against that instance when
// it has a slot free (else it keeps the slot it has). A reader of the log
// pipe outside appends rsync's lines to the instance's log (at most
// kSessionLogBytes a session, lines it cannot write dropped, never waited
// on; a log past the instance log bound then moves aside), and a transfer
// that copied something gets the copy report of its module. The session
// ends, every process of it, with the sshd process of its connection, once
// its sandbox moved no byte for the idle time, or once a process of the
// sandbox has as its root a directory that is no instance the key still
// reaches (its stub removed, or its directory gone); its slots go as soon as
// its sandbox has ended. It refuses any argument.
#pragma once

#include <string>
#include <vector>

#include "create/rsync.h"
#include "instances/records.h"

namespace tarn {

// The session script of the key `key_id` carried by `carriers` (in list
// order, at least one): their directories and logs it binds, their modules
// (the configuration named after the last) it serves and reports, their
// slots it may take.
std::string copy_session_script(const std::string& key_id, const std::vector<const Container*>& carriers,
                                const std::string& data_dir, int idle_seconds = kCopyIdleSeconds,
                                const SessionBounds& bounds = {});

// The forced command of the key `key_id` on an instance: it runs the key's
// session script, which refuses any argument.
std::string copy_session_stub(const std::string& key_id, const std::string& data_dir);

}  // namespace tarn
