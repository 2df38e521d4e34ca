// The names of files that have more than one. libfuse's path interface
// gives every name a node of its own, so the kernel keeps attributes (the
// size among them) and pages per name: a change through one name leaves the
// others' caches stale. For such files the mount remembers the names the
// kernel asked about, and after a change of a file's bytes or size drops the
// kernel's caches of its other names. Files with one name cost nothing here.
#pragma once

#include <sys/stat.h>

#include "fuse/state.h"

namespace tarn {

// The most names remembered, and the most bytes their paths take: a renter
// who makes more linked names than this only makes the oldest ones lag.
constexpr size_t names_kept = 16384;
constexpr size_t name_bytes_kept = 4 << 20;

// Starts the threads that drop the kernel's caches through `fs`, and stops
// them once no request can come any more.
void names_start(fuse* fs);
void names_stop();

// The kernel got the attributes of `path`, which reaches the file `st`
// describes.
void names_seen(const char* path, const struct stat& st);
// The table follows the changes of names: libfuse moves its nodes with every
// rename, so the table does too. `before` is the file as it was before its
// name went; `replaced`, when not null, the file a rename took a name from.
void names_linked(const char* from, const char* to, const struct stat& st);
void names_unlinked(const char* path, const struct stat& before);
void names_renamed(const char* from, const char* to, unsigned int flags, const struct stat* replaced);
// True when some file's names are remembered: only then does a change of
// names need looking at.
bool names_any();

// After a change of the bytes or the size of the file through `path`: the
// kernel's caches of its other names are dropped before this returns. The
// caller holds no lock: dropping a name's pages waits for the requests in
// flight on it, which need the mount's locks to finish.
void names_changed(const file_key& key, const char* path);

}  // namespace tarn
