#include "foundation/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/fileutil.h"

namespace tarn {

std::string get_head(const std::string& key, const std::optional<std::string>& path) {
  if (path) return *path;
  return key + "/HEAD";
}

namespace store_detail {

std::optional<std::string> read_head_text(const std::string& head) {
  int fd = ::open(head.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // A directory or an I/O error: no value rather than a partial one.
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

namespace {

// Unique per process and nanosecond, and sorted by time within one process.
std::string value_file_name() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  unsigned long long ns =
      static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec);
  char name[64];
  std::snprintf(name, sizeof name, "%llu-%u", ns, static_cast<unsigned>(::getpid()));
  return name;
}

// The data must be on disk before a link to it can be: otherwise a crash could
// leave HEAD naming an empty file, which a list parser reads as an empty list.
void sync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<bool> commit_value(const std::string& key, const std::string& text,
                                 const std::function<bool(const std::string&)>& read_back_matches,
                                 const std::optional<std::string>& path, bool remove_old) {
  const std::string name = value_file_name();

  if (::mkdir(key.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;

  const std::string value_path = key + "/" + name;
  // An unwritable file shows up below: realpath fails, or the read-back differs.
  tarn::string_to_file(text, value_path);

  char resolved_buf[PATH_MAX];
  if (!::realpath(value_path.c_str(), resolved_buf)) return std::nullopt;
  const std::string resolved(resolved_buf);

  if (!read_back_matches(tarn::file_to_string(resolved))) return std::nullopt;
  sync_file(resolved);

  const std::string templink = value_path + ".templink";
  if (::symlink(resolved.c_str(), templink.c_str()) != 0) return std::nullopt;

  const std::string head = get_head(key, path);
  char old_buf[PATH_MAX];
  ssize_t old_len = ::readlink(head.c_str(), old_buf, sizeof old_buf);

  if (::rename(templink.c_str(), head.c_str()) != 0) return std::nullopt;

  if (remove_old && old_len > 0 && static_cast<size_t>(old_len) < sizeof old_buf) {
    std::string old_target(old_buf, static_cast<size_t>(old_len));
    // Never the value just made current (same name only within one nanosecond).
    if (old_target != resolved) ::unlink(old_target.c_str());
  }
  return true;
}

}  // namespace store_detail

std::optional<std::string> serialize_string_array(std::vector<std::string> list) {
  std::string text;
  for (const auto& s : list) {
    text += s;
    text += '\n';
  }
  return text;
}

std::optional<std::vector<std::string>> deserialize_string_array(std::string text) {
  // White space as the C locale classifies it, whatever the global locale is.
  auto c_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    boost::algorithm::trim_if(line, c_space);
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace tarn
