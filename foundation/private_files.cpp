/*
 * Manages private files and directories on disk: random hex names from getrandom, attempt
 * directories named <stem>-<pid>-<8 hex> that later attempts remove once that pid no longer runs,
 * removal of trees without following links, and whole-file replacement through a temporary written
 * beside the target and renamed over it. replace_file and update_file handle one file with one
 * fsync each. FileBatch collects temporaries through stage and remove, and commit flushes them
 * together, renames them in staged order, removes files only when every write landed, then fsyncs
 * the directories it touched. FileLock polls a non-blocking flock until its deadline.
 */
#include "foundation/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace tarn {

namespace {

// A name usable as exactly one path entry: not empty, not "." or "..", and no slash, so parent +
// "/" + it stays directly inside parent.
bool single_component(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

// Empties the directory open at `dir` (taken over and closed), never following
// a link.
bool empty_dir_at(int dir) {
  // fdopendir takes over `dir`, and the closedir at the end closes it; on failure it is closed
  // here, so the caller never closes it.
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return false;
  }
  bool ok = true;
  // All names are collected before anything is removed, so unlinking does not disturb the readdir
  // walk.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  for (const auto& n : names) {
    // unlinkat without AT_REMOVEDIR removes files and links themselves. A directory fails with
    // EISDIR (EPERM on some systems), and only that case goes on to recursion. An entry already
    // gone counts as removed.
    if (::unlinkat(dir, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      ok = false;
      continue;
    }
    // O_NOFOLLOW with O_DIRECTORY fails on a link put there after the unlink attempt, so the
    // recursion only ever enters a real directory.
    int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 || !empty_dir_at(sub) || ::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0) ok = false;
  }
  ::closedir(d);
  return ok;
}

}  // namespace

bool process_runs(long pid) {
  // Ids of 1 and below are refused, since kill with 0 or a negative id addresses process groups;
  // ids above 0x3fffffff are refused as well.
  if (pid <= 1 || pid > 0x3fffffff) return false;
  // Signal 0 only checks that the process exists; EPERM means it exists under another user, so it
  // still counts as running.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::vector<std::string> remove_dead_attempt_dirs(const std::string& parent, const std::string& stem) {
  std::vector<std::string> removed;
  if (!single_component(stem)) return removed;
  DIR* d = ::opendir(parent.c_str());
  if (!d) return removed;
  const std::string prefix = stem + "-";
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = n.substr(prefix.size());
    size_t dash = rest.find('-');
    // Accepts only <stem>-<1 to 10 digits>-<8 hex>. Example: "job-4321-0a1b2c3d" gives rest
    // "4321-0a1b2c3d", dash 4, digits ending exactly at the dash, size 4 + 9 = 13 and a hex tail,
    // so it qualifies.
    if (dash == 0 || dash == std::string::npos || dash > 10) continue;
    if (rest.find_first_not_of("0123456789") != dash) continue;
    if (rest.size() != dash + 9 || rest.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos)
      continue;
    // strtol stops at the dash, so only the pid digits are parsed.
    if (!process_runs(std::strtol(rest.c_str(), nullptr, 10))) stale.push_back(n);
  }
  ::closedir(d);
  // Removal starts after the directory stream is closed; a path whose tree could not be fully
  // removed is left out of the result.
  for (const auto& n : stale)
    if (remove_tree(parent + "/" + n)) removed.push_back(parent + "/" + n);
  return removed;
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked, so the loop goes on from `got`; EINTR retries,
    // and any other error throws.
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  return hex_of(raw.data(), raw.size());
}

std::string hex_of(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: the byte 0xa7 gives "a7".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void keep_mode(int fd, mode_t mode) {
  struct stat st {};
  // Only the permission bits (07777) are compared; the result of fchmod is not checked.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode) ::fchmod(fd, mode);
}

bool remove_tree(const std::string& path) {
  if (path.empty()) return false;
  // unlink removes a file or a link itself in one step, so a link to a directory goes here and is
  // never followed; a missing path already meets the goal.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  // rmdir is tried even when emptying failed, but the result is true only when both succeeded.
  bool ok = empty_dir_at(dir);
  return ::rmdir(path.c_str()) == 0 && ok;
}

std::optional<std::string> make_attempt_dir(const std::string& parent, const std::string& stem) {
  if (!single_component(stem)) return std::nullopt;
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Leftovers of killed attempts go before the new name is made, whatever this attempt then does;
  // the list of removed paths is not used.
  remove_dead_attempt_dirs(parent, stem);
  // random_hex(4) gives 8 hex characters, the exact shape remove_dead_attempt_dirs recognises, so
  // a later attempt removes this directory once this pid no longer runs.
  std::string dir = parent + "/" + stem + "-" + std::to_string(::getpid()) + "-" + random_hex(4);
  // mkdir fails on an existing name, so a directory of another attempt (or a
  // link planted in its place) is never taken over.
  if (::mkdir(dir.c_str(), 0700) != 0) return std::nullopt;
  return dir;
}

namespace {

// Writes `text` to a new file beside `path` (mode `mode`, owner the caller),
// flushed to disk when `flush`. Its name, or none (nothing left) on failure.
std::optional<std::string> write_beside(const std::string& path, const std::string& text, mode_t mode, bool flush) {
  // The temporary sits in the same directory as `path`, so the later rename stays within one file
  // system; 6 random bytes give 12 hex characters.
  std::string tmp = path + ".tmp-" + random_hex(6);
  // O_EXCL with O_NOFOLLOW fails on any existing name, whether file or link, so nothing already at
  // that name is written through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::nullopt;
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, text);  // fchmod: the umask must not narrow it
  if (ok && flush) ok = ::fsync(fd) == 0;
  // close can report a delayed write error, so its failure also fails the write.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return tmp;
}

// True when `path` already is a regular file (not a link) of the caller's
// with exactly this mode and content.
bool holds_already(const std::string& path, const std::string& text, mode_t mode) {
  // O_NONBLOCK keeps the open from waiting when a FIFO sits at the path; the S_ISREG check then
  // rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The size is compared before any read, so only a file of exactly text.size() bytes is ever read
  // and compared.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
              st.st_uid == ::geteuid() && static_cast<size_t>(st.st_size) == text.size();
  if (same) {
    std::string have(text.size(), '\0');
    size_t got = 0;
    while (got < have.size()) {
      ssize_t n = ::read(fd, have.data() + got, have.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error stops the loop with `got` short, and that counts as different.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    same = got == have.size() && have == text;
  }
  ::close(fd);
  return same;
}

// Example: "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

bool replace_file(const std::string& path, const std::string& text, mode_t mode) {
  auto tmp = write_beside(path, text, mode, true);
  if (!tmp) return false;
  // rename puts the flushed file in place in one step; if it fails, the temporary is removed and
  // `path` keeps its old content.
  if (::rename(tmp->c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp->c_str());
  return false;
}

FileUpdate update_file(const std::string& path, const std::string& text, mode_t mode) {
  if (holds_already(path, text, mode)) return FileUpdate::unchanged;
  return replace_file(path, text, mode) ? FileUpdate::replaced : FileUpdate::failed;
}

FileBatch::~FileBatch() {
  // After commit, staged_ is empty, so this removes only the temporaries of a batch that was never
  // committed.
  for (const auto& s : staged_) ::unlink(s.tmp.c_str());
}

FileUpdate FileBatch::stage(const std::string& path, const std::string& text, mode_t mode) {
  if (holds_already(path, text, mode)) return FileUpdate::unchanged;
  auto tmp = write_beside(path, text, mode, false);
  if (!tmp) {
    // Remembered so that commit deletes none of the requested removals.
    stage_failed_ = true;
    return FileUpdate::failed;
  }
  staged_.push_back({path, std::move(*tmp)});
  return FileUpdate::replaced;
}

void FileBatch::remove(const std::string& path) { removals_.push_back(path); }

namespace {

// Brings the files at `paths` to disk, each by its own fsync: their
// write-out is started for all of them first, so one journal commit of the
// file system serves most. Which of them made it.
std::vector<bool> flush_each(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    // SYNC_FILE_RANGE_WRITE starts write-out of the whole file without waiting; a failed open is
    // skipped here because the second loop reports it.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
  // One entry per path, in the same order, so the caller can index it alongside its own list.
  std::vector<bool> ok;
  for (const auto& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ok.push_back(fd >= 0 && ::fsync(fd) == 0);
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

}  // namespace

std::vector<std::string> FileBatch::commit() {
  std::vector<Staged> staged;
  // Swapping empties the members first, so the batch can be reused and the destructor finds
  // nothing left to unlink.
  staged.swap(staged_);
  std::vector<std::string> removals;
  removals.swap(removals_);
  bool all_written = !stage_failed_;
  stage_failed_ = false;
  std::vector<std::string> failed;
  // An empty batch touches nothing and reports no failures.
  if (staged.empty() && removals.empty()) return failed;
  // Only what this batch wrote is flushed: the file system's other unwritten
  // data (a renter's, say) is not this batch's to wait for.
  std::vector<std::string> tmps;
  for (const auto& s : staged) tmps.push_back(s.tmp);
  const std::vector<bool> flushed = flush_each(tmps);
  // A std::set holds each changed directory once, so each directory gets a single fsync.
  std::set<std::string> dirs;
  for (size_t i = 0; i < staged.size(); ++i) {
    const Staged& s = staged[i];
    // flushed[i] belongs to staged[i] because tmps was built in staged order; an unflushed
    // temporary is never renamed, so its path keeps its old content.
    if (flushed[i] && ::rename(s.tmp.c_str(), s.path.c_str()) == 0) {
      dirs.insert(dir_of(s.path));
      continue;
    }
    ::unlink(s.tmp.c_str());
    failed.push_back(s.path);
    all_written = false;
  }
  for (const auto& path : removals) {
    // all_written is false once any stage or rename failed; every removal is then reported as
    // failed and nothing is deleted.
    if (all_written && (::unlink(path.c_str()) == 0 || errno == ENOENT)) {
      dirs.insert(dir_of(path));
      continue;
    }
    failed.push_back(path);
  }
  // The renames and removals themselves reach the disk with their directories.
  for (const auto& d : dirs) {
    // Failures to open or fsync a directory are not reported; the returned list covers only
    // renames and removals.
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
  return failed;
}

FileLock::FileLock(const std::string& path, std::chrono::milliseconds wait) {
  // Opened without O_TRUNC, so an existing lock file keeps its content; O_NOFOLLOW makes the open
  // fail on a link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    open_errno_ = errno;
    return;
  }
  // Example: a wait of 0 gives a single try, since after one failed flock `now` already reaches
  // `until`; a wait of 50 ms gives about six tries 10 ms apart.
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return;
    }
    // Any error other than contention or interruption ends the wait at once, leaving fd_ at -1.
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
}

std::string FileLock::why_not_held(const std::string& path) const {
  if (held()) return {};
  // open_errno_ is set only when the open itself failed.
  if (open_errno_ != 0) return "cannot open " + path + ": " + std::strerror(open_errno_);
  return "could not lock " + path + " in time: held elsewhere";
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

}  // namespace tarn
