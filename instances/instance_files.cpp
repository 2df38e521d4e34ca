/*
 * Builds a ustar archive in memory from a list of files and streams it into an instance's root
 * with one "docker cp -". merged_files combines two lists by path. tar_archive turns each entry
 * into a 512-byte header plus zero-padded content, then adds the archive's end marker.
 * copy_into_instance checks the instance name and builds the whole archive before anything runs,
 * so a refused path never starts docker.
 */
#include "instances/instance_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/run_streamed.h"

namespace tarn {

namespace {

// tar works in blocks of this size: each header is one block, and each file's content is padded
// with zeros to a whole number of blocks.
constexpr size_t kBlock = 512;

// The archive member name: the path without its leading "/".
std::string member_name(const std::string& path) {
  if (path.size() < 2 || path[0] != '/') throw std::invalid_argument("not an absolute path: " + path);
  std::string name = path.substr(1);
  if (name.size() > 100) throw std::invalid_argument("path too long for the archive: " + path);
  if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/-") !=
      std::string::npos)
    throw std::invalid_argument("path with a refused character: " + path);
  // Every slash-separated component is checked, including the last. A doubled or trailing slash
  // yields an empty part and is refused, so "etc//key" and "etc/" both throw.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") throw std::invalid_argument("path with a refused component: " + path);
    start = end + 1;
  }
  return name;
}

// An octal number filling `width` bytes with its terminating NUL.
void put_octal(char* field, size_t width, unsigned long long value) {
  // The "*" width leaves the field's last byte for the NUL. Width 8 and mode 0600 give "0000600"
  // followed by a NUL.
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

void append_member(std::string& out, const InstanceFile& f, unsigned long long mtime) {
  const std::string name = member_name(f.path);
  char h[kBlock];
  std::memset(h, 0, sizeof h);
  std::memcpy(h, name.data(), name.size());
  put_octal(h + 100, 8, f.mode & 07777);
  put_octal(h + 108, 8, 0);  // uid root
  put_octal(h + 116, 8, 0);  // gid root
  put_octal(h + 124, 12, f.content.size());
  put_octal(h + 136, 12, mtime);
  h[156] = '0';  // regular file
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 265, "root", 4);
  std::memcpy(h + 297, "root", 4);
  // The checksum is taken with its own field read as blanks.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char ch : h) sum += ch;
  // Six octal digits and their NUL fill bytes 148 to 154, and the blank at 155 completes the
  // eight-byte field.
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  out.append(h, sizeof h);
  out += f.content;
  // Pads to the next block boundary. 1000 bytes add 24 zeros, for 1024 in all; 512 or 0 bytes add
  // none.
  out.append((kBlock - f.content.size() % kBlock) % kBlock, '\0');
}

}  // namespace

std::vector<InstanceFile> merged_files(std::vector<InstanceFile> files, const std::vector<InstanceFile>& more) {
  for (const auto& m : more) {
    // Only the first entry of `files` with that path is replaced. A later duplicate in `more`
    // replaces the copy appended by an earlier one.
    auto it = std::find_if(files.begin(), files.end(), [&](const InstanceFile& f) { return f.path == m.path; });
    if (it != files.end())
      *it = m;
    else
      files.push_back(m);
  }
  return files;
}

std::string tar_archive(const std::vector<InstanceFile>& files) {
  // One timestamp is read for the whole archive, so every member carries the same mtime.
  const auto mtime = static_cast<unsigned long long>(std::time(nullptr));
  std::string out;
  for (const auto& f : files) append_member(out, f, mtime);
  // Two zero blocks mark the end of a tar archive.
  out.append(2 * kBlock, '\0');
  return out;
}

bool copy_into_instance(const std::string& name, const std::vector<InstanceFile>& files,
                        std::chrono::milliseconds bound) {
  auto log = get_deflog();
  if (!is_instance_name(name)) {
    log->warn("copy_into_instance: rejected instance name {}", name);
    return false;
  }
  std::string archive;
  try {
    archive = tar_archive(files);
  } catch (const std::exception& e) {
    log->error("!{} copy_into_instance: {}", name, e.what());
    return false;
  }
  // The archive goes to docker's standard input. Its member names are relative, so they unpack
  // under the instance's "/".
  StreamedRun run = run_streamed({"docker", "cp", "-", name + ":/"}, archive, {}, bound);
  if (run.status != 0) {
    log->error("!{} copy_into_instance: docker cp failed, exit {}: {}", name, run.status, run.last_stderr);
    return false;
  }
  return true;
}

}  // namespace tarn
