/*
 * Reads and writes whole files through raw POSIX descriptors, hashes files and strings with
 * OpenSSL SHA-256, and answers path and file-system questions. The global helpers report failure
 * only by their return value. The tarn wrappers add warnings through the default logger:
 * tarn::file_to_string delegates to the global reader, and string_to_file delegates to
 * filedetail::write_file. Every read and write loop retries on EINTR, and each function closes its
 * descriptor on every path by which it returns or throws.
 */
#include "foundation/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/log.h"
#include "foundation/private_files.h"

namespace {

// Loops until every byte is out, since write may accept fewer bytes than asked. An interrupted
// call is retried; any other error returns false, possibly with part of the data already written.
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Fills `out` with the whole file, or leaves it empty and returns false when the open or any read
// fails, so a caller never sees a partial text.
bool read_all(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  struct stat st;
  // The size only sets a capacity: reading still runs until read returns 0, so a file that grows,
  // or one reporting size 0, is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;  // a directory, for instance
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

}  // namespace

std::string file_to_string(const std::string& path) {
  std::string text;
  // The success flag is dropped, so a missing file, an unreadable one and an empty one all come
  // back as the empty text.
  read_all(path, text);
  return text;
}

bool locking_string_to_file(const std::string& text, const std::string& path, bool wait,
                            unsigned mode) {
  // No O_TRUNC here: the file is emptied only once the lock is ours, so a
  // writer that is refused never destroys what the lock holder wrote.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  // Zeroed l_start and l_len make the lock cover the whole file, however far it grows.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lk);
  } while (rc < 0 && errno == EINTR && wait);
  if (rc < 0) {
    ::close(fd);
    return false;
  }
  // Truncation happens only under the lock, and the text goes out in one write; a short write is
  // reported as failure, not continued.
  bool written = ::ftruncate(fd, 0) == 0;
  if (written) {
    ssize_t n;
    do {
      n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    written = n >= 0 && static_cast<size_t>(n) == text.size();
  }
  struct flock un {};
  un.l_type = F_UNLCK;
  un.l_whence = SEEK_SET;
  // The lock is released explicitly before close so that a failed release shows in the result;
  // close would drop it too.
  bool released = ::fcntl(fd, F_SETLK, &un) == 0;
  ::close(fd);
  return written && released;
}

std::string hash_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Unable to open file: " + path);
  // The unique_ptr frees the context on each throw below as well as on return.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    throw std::runtime_error("Failed to initialize SHA256 context");
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A digest of what was read so far would pass for the file's own.
      ::close(fd);
      throw std::runtime_error("Unable to read file: " + path);
    }
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return tarn::hex_of(md, len);
}

int64_t GetAvailableSpace(const char* path) {
  struct statvfs st;
  if (::statvfs(path, &st) != 0) return -1;
  // Example: 4096-byte blocks with 1000 free give 4096000; both factors are widened to 64 bits
  // before multiplying.
  return static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_bfree);
}

int64_t GetTotalSpace(const char* path) {
  struct statvfs st;
  if (::statvfs(path, &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_blocks);
}

namespace tarn {

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("Failed to compute SHA256");
  return hex_of(md, len);
}

std::string resolved_path(const std::string& path) {
  char buf[PATH_MAX];
  // realpath writes at most PATH_MAX bytes into buf; any failure, such as a missing component,
  // gives the empty text.
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::optional<std::string> read_small_file(const std::string& path, size_t cap) {
  // O_NONBLOCK keeps the open itself from stalling on a FIFO, which the S_ISREG test below then
  // refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text(cap, '\0');
  size_t got = 0;
  // Stops at end of file, at cap bytes, or at the first error, keeping what was read. A cap of 0
  // gives an empty text, not nullopt.
  while (got < cap) {
    ssize_t n = ::read(fd, text.data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

std::string file_to_string(const std::string& path) {
  // The leading :: names the global reader; an unqualified call here would find this function and
  // recurse.
  std::string text = ::file_to_string(path);
  if (text.empty()) get_deflog()->warn("failed to open infile  {}", path);
  return text;
}

namespace filedetail {
bool write_file(const std::string& text, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::write_all(fd, text.data(), text.size());
  ::close(fd);
  return true;
}
}  // namespace filedetail

bool string_to_file(const std::string& text, const std::string& path) {
  if (filedetail::write_file(text, path)) return true;
  get_deflog()->warn("failed to open outfile {}", path);
  return false;
}

bool path_exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_empty_directory(const char* path) {
  DIR* d = ::opendir(path);
  if (!d) return false;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    // Stops at the first entry other than "." and "..", so a large directory is not listed in
    // full.
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

}  // namespace tarn
