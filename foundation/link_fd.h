// The descriptors of the controller link, known process-wide so that a child
// forked without exec can drop them.
//
// The link's socket is close-on-exec, so a program the daemon starts never
// holds it. A child that is forked and does NOT exec (a task child, the rsync
// child, acexec's middle child, the command manager's children) keeps a copy
// of every descriptor: it must call close_link_after_fork() first thing after
// fork(), or the controller connection stays open for as long as that child
// lives, even after the daemon closed it or died.
#pragma once

namespace tarn {

// Records `fd` as a descriptor of the controller link (a socket that was just
// opened). Ignores a negative fd.
void register_link_fd(int fd) noexcept;

// Forgets `fd`; call before the descriptor is closed, so its number, reused
// by the next open, is never taken for the link's.
void unregister_link_fd(int fd) noexcept;

// In a child right after fork(): closes every registered link descriptor and
// forgets them (in the child only). Async-signal-safe; safe to call twice.
void close_link_after_fork() noexcept;

}  // namespace tarn
