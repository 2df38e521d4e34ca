// Rsync copy access to instances over the copy-access sshd.
//
// A key is its type and decoded key blob, compared byte for byte: two lines
// of the same key with other comments are one key, and keys that differ share
// nothing. For every served instance (a current, non-VM instance with a
// writable directory) and every key among the lines of its target's SSH key
// text, the data directory D gets, with ID the key's id (the SHA-256 of its
// blob in hexadecimal):
//   D/ID_<Name>_rsync.conf  the rsync daemon configuration: one module per
//                           instance carrying the key, named after the last
//                           of them, rsync chrooting into the one it
//                           serves or refusing it, each ending a silent
//                           session and logging its transfers to the
//                           connection's log pipe (0600);
//   D/ID_session.sh         one per key: what a session of the key runs
//                           (copy_session_script.h), refusing any argument
//                           (0755);
//   D/ID_<Name>_bwrap.sh    one per instance carrying the key: the key's
//                           forced command there, which runs the key's
//                           session script; while it is in place, the
//                           instance is served with the key (0755);
// and the keys file holds one "command=\"sudo SCRIPT\",restrict TYPE BASE64"
// line per distinct key, naming the last carrier's forced command (0644).
// Every file is replaced whole by rename, so sshd never reads a half-written
// one (the files of one update are flushed to disk together before the
// renames); the update runs under an flock beside the keys file and removes,
// in the same batch, the files in D that no served key and instance needs
// any more. Before the files are replaced, holding the gate of the sessions
// (copy_sessions.h), it ends every session of a key that an instance no
// longer carries, unless rsync in it chose an instance that still carries
// the key: when update_rsync returns, no session reaches what the new files
// take away. Lines that are not a plain OpenSSH public key get nothing.
//
// Paths in the texts derive from D and the state root, its parent directory
// (D = /var/lib/tarnix_ostrid/data/ in production). Failures are logged and
// the remaining files are still written; nothing is reported.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "instances/records.h"

namespace tarn {

// Key lines (longer than 4 characters) served per instance, the first ones
// in order; the rest are left out, logged with their count.
constexpr size_t kKeyLinesPerInstance = 100;
// Sessions of one key that run at once; one more is refused at once.
constexpr int kSessionsPerKey = 8;
// Sessions that run at once counted against one instance (a session takes
// its slot from the first instance carrying its key that has one free, and
// moves to the instance rsync chose if that one has one free), and on the
// whole host; one more is refused at once.
constexpr int kSessionsPerInstance = 16;
constexpr int kSessionsPerHost = 128;
struct SessionBounds {
  int per_instance = kSessionsPerInstance;
  int per_host = kSessionsPerHost;
};
// Bytes of rsync's lines one session appends to an instance's log at most.
constexpr size_t kSessionLogBytes = size_t{1} << 20;
// Seconds of silence after which a copy session ends (rsync's own timeout
// here, the copy-access sshd's bounds for the rest).
constexpr int kCopyIdleSeconds = 600;

// Rewrites the copy access of all served instances: `currents` as docker lists
// them, each with the key text of its namesake in `targets` (the last one).
// Waits at most 5 s for a running update, and as long for the gate of the
// sessions, else skips this one (logged). False when it was skipped. The
// sessions keep within `bounds`.
bool update_rsync(const std::vector<Container>& targets, const std::vector<Container>& currents,
                  const std::string& keys_file, const std::string& data_dir, int idle_seconds = kCopyIdleSeconds,
                  const SessionBounds& bounds = {});

// The daemon's copy access rewrites. They are made only from the daemon's own
// lists, the newest it has read, never from the copy a creation's child was
// forked with: a key the renter removed meanwhile would be served again. A
// new instance is served by the daemon's first pass that lists it with its
// creation finished, before its start is derived; an instance that is gone,
// whose target was dropped or whose keys changed is dropped (or served anew)
// by the first pass that sees it, and the copy sessions that could still
// reach it end with that rewrite.
class CopyAccessRewrites {
 public:
  // Whether a container may take renter data (its creation finished).
  using Finished = std::function<bool(const Container&)>;

  // update_rsync, remembering what it was given when it ran.
  void rewrite(const std::vector<Container>& targets, const std::vector<Container>& currents,
               const std::string& keys_file, const std::string& data_dir);
  // Whether the containers (not VMs) of `currents`, by name and writable
  // path, each with the key text of its namesake in `targets`, differ from
  // those the last rewrite was given (true before the first): a creation
  // made one, one was destroyed or its target dropped, its keys changed.
  bool listing_changed(const std::vector<Container>& targets, const std::vector<Container>& currents) const;
  // The daemon's passes: rewrites from the containers of `currents` that are
  // `finished`, when they differ from those the last rewrite was given (or
  // none was made yet). True when it rewrote.
  bool refresh(const std::vector<Container>& targets, const std::vector<Container>& currents,
               const Finished& finished, const std::string& keys_file, const std::string& data_dir);

 private:
  std::optional<std::set<std::tuple<std::string, std::string, std::string>>> given_;
};

// The parts of update_rsync, each writing its files alone: they neither take
// the gate nor end a session, so only update_rsync takes access away.
//
// Writes the rsync configurations of `served`, one per key.
void generate_rsync_confs(const std::vector<Container>& served, const std::string& data_dir,
                          int idle_seconds = kCopyIdleSeconds);

// Writes the session scripts and forced commands and replaces the keys file.
void update_rsync_keys(const std::vector<Container>& served, const std::string& keys_file,
                       const std::string& data_dir);

// Writes the session scripts and forced commands and puts the keys-file line
// of each key into `lines`, keyed by the key's id.
void append_rsync_keys(std::map<std::string, std::string>& lines, const std::vector<Container>& served,
                       const std::string& data_dir);

// The key of an OpenSSH public key line: its identity is the type and the
// decoded blob; `text` is "TYPE BASE64" as the line gives it (base64 and
// blob are canonical, so a key as sshd reads it has one blob and one text).
struct PublicKey {
  std::string type;
  std::string blob;
  std::string text;
};
bool operator<(const PublicKey& a, const PublicKey& b);

// The key of TYPE BASE64[ COMMENT]: a known key type, canonical padded
// base64 that decodes to a key blob of that type in the one encoding sshd
// gives that key (numbers without redundant leading zero bytes, Ed25519 keys
// of 32 bytes, the curve name of the type and an uncompressed point of its
// size, the application of a security key, nothing after the last field), a
// comment without control characters or double quotes, at most 16 KiB in
// all. No value for anything else; options (command=, from= ...) in front of
// the key are refused too.
std::optional<PublicKey> parse_public_key(const std::string& line);
bool is_plain_public_key(const std::string& line);

// The id of a key in file names: the SHA-256 of its blob, in hexadecimal.
std::string rsync_key_id(const PublicKey& key);

// Whether `name` is a file name that copy access writes into the data
// directory: ID_C.<digits>_rsync.conf or ID_C.<digits>_bwrap.sh, with ID a
// key id or a decimal line id of earlier releases, or ID_session.sh, with ID
// a key id.
bool is_copy_access_file(const std::string& name);

}  // namespace tarn
