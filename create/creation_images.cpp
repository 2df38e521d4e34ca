#include "create/creation_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/private_files.h"
#include "foundation/proc_stat.h"
#include "foundation/strutil.h"
#include "instances/records.h"

namespace tarn {

namespace {

// A creation names two images; anything much larger is no file of ours.
constexpr size_t kMaxFile = 64 * 1024;

struct EntryName {
  std::string instance;
  pid_t pid = 0;
  unsigned long long ticks = 0;
};

std::optional<unsigned long long> number(const std::string& s) {
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::strtoull(s.c_str(), nullptr, 10);
}

// "<instance>-<pid>-<start ticks>"; nothing for any other name.
std::optional<EntryName> parse_entry(const std::string& n) {
  const size_t b = n.rfind('-');
  if (b == std::string::npos || b == 0) return std::nullopt;
  const size_t a = n.rfind('-', b - 1);
  if (a == std::string::npos) return std::nullopt;
  auto pid = number(n.substr(a + 1, b - a - 1));
  auto ticks = number(n.substr(b + 1));
  const std::string instance = n.substr(0, a);
  if (!pid || !ticks || *pid <= 1 || *pid > 0x3fffffff || !is_instance_name(instance)) return std::nullopt;
  return EntryName{instance, static_cast<pid_t>(*pid), *ticks};
}

// The file's text; empty for anything larger than a file of ours or no
// regular file.
std::string read_entry(const std::string& path) {
  auto text = read_small_file(path, kMaxFile + 1);
  return text && text->size() <= kMaxFile ? *text : std::string();
}

// The first line of a file: the boot it was written in. Its process number
// and start time name a process of that boot alone.
std::string boot_line() { return "boot " + boot_id() + "\n"; }

// Whether a file's text was written in this boot.
bool this_boot(const std::string& text) { return !boot_id().empty() && text.starts_with(boot_line()); }

// The file of this process's creation of `name`; nothing (logged) without a
// checked name or the process's start time.
std::optional<std::string> own_entry(const std::string& dir, const std::string& name) {
  auto self = read_proc_stat(::getpid());
  if (!is_instance_name(name) || !self) {
    get_deflog()->warn("!{} images of the creation not recorded: {}", name,
                       self ? "bad instance name" : "no process start time");
    return std::nullopt;
  }
  return dir + "/" + name + "-" + std::to_string(self->pid) + "-" + std::to_string(self->start_ticks);
}

// Calls `fn` for each regular file under `dir` named as an entry, with its
// path and status (links not followed).
template <class Fn>
void for_each_entry(const std::string& dir, Fn fn) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    auto entry = parse_entry(e->d_name);
    struct stat st {};
    if (!entry || ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    fn(*entry, dir + "/" + e->d_name, st);
  }
  ::closedir(d);
}

}  // namespace

std::string creation_images_dir(const std::string& state_root) { return state_root + "/" + kCreationImagesDir; }

CreationImages::CreationImages(const std::string& dir, const std::string& name, const std::vector<std::string>& refs) {
  auto log = get_deflog();
  const auto path = own_entry(dir, name);
  if (!path) return;
  std::string text = boot_line();
  for (const auto& r : refs)
    if (is_image_reference(r)) text += r + "\n";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log->warn("!{} images of the creation not recorded: cannot make {}", name, dir);
    return;
  }
  if (!replace_file(*path, text, 0600)) {
    log->warn("!{} images of the creation not recorded: cannot write {}", name, *path);
    return;
  }
  path_ = *path;
}

void add_creation_image_id(const std::string& dir, const std::string& name, const std::string& image_id) {
  const auto path = own_entry(dir, name);
  if (!path || !is_full_image_id(image_id)) return;
  auto text = read_small_file(*path, kMaxFile + 1);
  if (!text || text->size() + image_id.size() + 1 > kMaxFile || !replace_file(*path, *text + image_id + "\n", 0600))
    get_deflog()->warn("!{} image {} of the creation not recorded in {}", name, image_id, *path);
}

CreationImages::~CreationImages() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::set<std::string> images_of_creations(const std::string& dir, std::chrono::seconds max_age,
                                          const std::string& proc_root) {
  std::set<std::string> refs;
  std::vector<std::string> stale;
  const time_t now = std::time(nullptr);
  for_each_entry(dir, [&](const EntryName& entry, const std::string& path, const struct stat& st) {
    const std::string text = read_entry(path);
    if (!this_boot(text) || !process_is(entry.pid, entry.ticks, proc_root) || now - st.st_mtime > max_age.count()) {
      stale.push_back(path);
      return;
    }
    for (const auto& line : split(text, "\n"))
      if (is_image_reference(line) || is_full_image_id(line)) refs.insert(line);
  });
  for (const auto& p : stale) {
    get_deflog()->info("images of an ended creation no longer kept: {}", p);
    ::unlink(p.c_str());
  }
  return refs;
}

std::vector<CreationProcess> creations_in_progress(const std::string& dir, const std::string& proc_root) {
  std::vector<CreationProcess> out;
  for_each_entry(dir, [&](const EntryName& entry, const std::string& path, const struct stat&) {
    if (this_boot(read_entry(path)) && process_is(entry.pid, entry.ticks, proc_root))
      out.push_back({entry.instance, entry.pid, entry.ticks});
  });
  return out;
}

}  // namespace tarn
