// Rsync copy access to instances over the copy-access sshd.
//
// For every served instance (a current, non-VM instance with a writable
// directory) and every line of its target's SSH key text, the data directory
// D gets, keyed by the line's id H (std::hash of the line, in decimal):
//   D/H_<Name>_rsync.conf  the rsync daemon configuration: one module per
//                          instance carrying the line (0600);
//   D/H_<Name>_bwrap.sh    the forced command of the key: an rsync daemon for
//                          one connection inside a bubblewrap sandbox that
//                          sees only the served directories and log files of
//                          the instances carrying the line, with a reduced
//                          capability set (0755);
// and the keys file holds one "command=\"sudo SCRIPT\",restrict KEY" line per
// distinct valid key line (0644). Every file is replaced whole by rename, so
// sshd never reads a half-written one (the files of one update are flushed
// to disk together before the renames); the update runs under an flock beside
// the keys file. Lines that are not a plain OpenSSH public key get nothing.
//
// Paths in the texts derive from D and the state root, its parent directory
// (D = /var/lib/tarnix_ostrid/data/ in production). Failures are logged and
// the remaining files are still written; nothing is reported.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "instances/records.h"

namespace tarn {

// Rewrites the copy access of all served instances: `currents` as docker lists
// them, each with the key text of its namesake in `targets` (the last one).
// Waits at most 5 s for a running update, else skips this one (logged).
void update_rsync(const std::vector<Container>& targets, const std::vector<Container>& currents,
                  const std::string& keys_file, const std::string& data_dir);

// Writes the rsync configurations of `served`, one per line id.
void generate_rsync_confs(const std::vector<Container>& served, const std::string& data_dir);

// Writes the sandbox scripts and replaces the keys file.
void update_rsync_keys(const std::vector<Container>& served, const std::string& keys_file,
                       const std::string& data_dir);

// Writes the sandbox scripts and puts the forced-command line of each valid
// key line into `lines`, keyed by its id.
void append_rsync_keys(std::map<std::uint64_t, std::string>& lines, const std::vector<Container>& served,
                       const std::string& data_dir);

// The id of a key line: std::hash of its bytes.
std::uint64_t rsync_line_id(const std::string& line);

// TYPE BASE64[ COMMENT] of an OpenSSH public key: a known key type, base64
// that decodes to a key blob of that type, a comment without control
// characters or double quotes, at most 16 KiB in all. Options (command=,
// from= ...) fail.
bool is_plain_public_key(const std::string& line);

// The sandbox script for the line id `id`, named after `owner`; `carriers` are
// the instances whose directories and logs it binds (owner among them).
std::string rsync_sandbox_script(std::uint64_t id, const Container& owner,
                                 const std::vector<const Container*>& carriers, const std::string& data_dir);

}  // namespace tarn
