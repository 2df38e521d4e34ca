/*
 * Fetches, checks and runs a task's handler script, and reports the task's progress by HTTPS PUT.
 * handle_task validates the task, then walks the candidate digests from
 * get_compatible_task_hashes, newest first. For each, it reuses the file on disk when its SHA-256
 * matches, or downloads through pull_file and installs through install_handler. When no candidate
 * gives bytes, it falls back to the task's single task_handler_hash and a bucket address. The
 * checked bytes stay in memory and are written to a fresh private run copy that RunCopy deletes.
 * That copy runs through a shell command, and send_task_update reports "processing" before the run
 * and success or error after it.
 */
#include "reporting/TaskManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>

#include "foundation/fileutil.h"
#include "foundation/json_out.h"
#include "foundation/log.h"
#include "foundation/private_files.h"
#include "foundation/quote.h"
#include "foundation/redact.h"
#include "foundation/subprocess.h"
#include "foundation/version.h"
#include "reporting/https_fetch.h"

namespace tarn {
namespace {

using json = nlohmann::json;

// A candidate with this marker instead of a digest is always skipped.
constexpr const char* kDoNotCheck = "do_not_check";

// True only for exactly 64 characters from 0-9 and a-f. An uppercase or shorter string fails, so
// its candidate is skipped or the fallback refuses to run.
bool is_digest(const std::string& h) {
  return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The handler directory, made 0700 for root alone (no shell involved).
void make_handler_dir(const std::string& dir) {
  // EEXIST is accepted so that a directory left by an earlier task is reused. chmod then forces
  // the mode, because mkdir's mode is reduced by the umask and an existing directory keeps
  // whatever mode it had.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + dir + ": " + std::strerror(errno));
  ::chmod(dir.c_str(), 0700);
}

// A handler file's bytes: a regular file reached without following a link,
// at most `cap` bytes. No value when there is none such.
std::optional<std::string> read_handler(const std::string& path, size_t cap) {
  // O_NOFOLLOW makes a symlink at the path fail to open. O_NONBLOCK keeps open from waiting on a
  // FIFO placed there, and S_ISREG below rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // The fstat size is only a first bound. The loop checks again because the file can grow while it
  // is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > cap) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error or growth past cap discards everything read so far, so a partial file is never
    // returned. For example, with cap 16 MiB, a file that reaches cap+1 bytes during the read
    // gives no value.
    if (n < 0 || bytes.size() + static_cast<size_t>(n) > cap) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Writes `bytes` to a new private file `dir`/PREFIX-random (O_EXCL, mode
// 0700) and returns its path.
std::string write_private(const std::string& dir, const std::string& prefix, const std::string& bytes) {
  // The random suffix plus O_EXCL means an existing file or link of that name makes creation fail
  // rather than be written through.
  std::string path = dir + "/" + prefix + random_hex(8);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a failure too, so the loop cannot spin. errno is saved before
    // close and unlink can change it, and the partial file is removed.
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0700);
  ::fsync(fd);
  ::close(fd);
  return path;
}

// Puts verified bytes in place as the handler: a private file renamed onto
// the handler path, so a reader sees the old or the new file, never a mix.
void install_handler(const std::string& dir, const std::string& path, const std::string& bytes) {
  // The temporary file sits in the same directory, so rename stays on one filesystem and replaces
  // the handler in a single step.
  std::string tmp = write_private(dir, ".dl-", bytes);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot rename onto " + path + ": " + std::strerror(err));
  }
}

// Removes the private copy the handler ran from.
struct RunCopy {
  std::string path;
  // The copy is deleted both on a normal return and when an exception unwinds. An empty path means
  // nothing was written, so nothing is unlinked.
  ~RunCopy() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

bool valid_task_name(const std::string& name) {
  // Anchored: 1 to 64 letters, digits, underscores or hyphens. "a/b", ".." and "" fail, so the
  // name can neither leave handler_dir nor add URL path segments.
  static const std::regex re("^[A-Za-z0-9_-]{1,64}$");
  return std::regex_match(name, re);
}

int64_t TaskManager::get_unix_ostrid_build_timestamp() {
  std::string v = get_version();
  auto colon = v.rfind(':');
  // Uses the text after the last colon, or the whole version when there is none; "x:1700" gives
  // 1700. stoll throws on a non-numeric value, and that throw escapes handle_task.
  return std::stoll(colon == std::string::npos ? v : v.substr(colon + 1));
}

std::vector<std::pair<std::string, std::string>> TaskManager::get_compatible_task_hashes(json hashes) {
  const int64_t build = get_unix_ostrid_build_timestamp();
  get_deflog()->debug("build_timestamp: {}", build);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [key, value] : hashes.items()) {
    // Each key must parse as an integer and each value must be a string, or this throws. Keys
    // newer than the build are dropped.
    if (std::stoll(key) <= build) out.emplace_back(key, value.get<std::string>());
  }
  // The comparison is on text, so equal-length keys come out newest first but mixed lengths do
  // not: "99" sorts before "100".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

std::optional<std::string> TaskManager::pull_file(const std::string& path, const std::string& url) {
  get_deflog()->info("pull_file: {} -> {}", url, path);
  std::string why;
  auto bytes = https_get(url, settings_.max_handler_bytes, settings_.download_max_time, why);
  if (!bytes) get_deflog()->warn("pull_file: {} not downloaded: {}", url, why);
  return bytes;
}

void TaskManager::send_task_update(const std::string& url, json status) {
  // The key is handed to add_log_secret before it is put into the body.
  add_log_secret(settings_.machine_key);
  status["machine_api_key"] = settings_.machine_key;
  // The PUT's result is not examined, so a failed update never stops the task.
  https_put(url, json_out(status), settings_.update_max_time);
}

void TaskManager::handle_task(json task) {
  // The daemon ignores SIGCHLD; the handler's exit status must be collected.
  ::signal(SIGCHLD, SIG_DFL);
  // A non-object throws rather than being reported, because there is no id to report it under.
  if (!task.is_object()) throw std::invalid_argument("handle_task: task is not a JSON object");
  auto log = get_deflog();

  const std::string task_name = task.value("task_name", std::string());
  // -1 is the "missing" marker checked below, so a task whose real id is -1 is rejected as well.
  const int32_t task_id = task.value("task_id", int32_t(-1));
  const std::string op = task.value("op", std::string());
  const json task_ctx = task.contains("task_ctx") ? task["task_ctx"] : json::object();
  log->debug("task_ctx: {}", task_ctx.dump());
  log->debug("task_name: {}", task_name);
  log->debug("op: {}", op);

  // The name becomes a file name and an address path: nothing is formed from
  // it, let alone downloaded, before it is known to be a plain word.
  if (!valid_task_name(task_name) || task_id == -1 || op.empty()) {
    // Returns without any status update, since the name or id cannot be used to report.
    log->error("task_handler received invalid input! Unable to respond to request");
    return;
  }

  // An absent task_handler_hashes gives no candidates, and the run goes straight to the fallback
  // below.
  const auto candidates =
      get_compatible_task_hashes(task.contains("task_handler_hashes") ? task["task_handler_hashes"] : json::object());
  {
    std::string text;
    for (const auto& [t, h] : candidates) text += (text.empty() ? "" : ",") + t + ":" + h;
    log->debug("task_handler_hash: {}", text);
  }

  const std::string dir = settings_.handler_dir;
  const std::string handler_path = dir + "/" + task_name + ".py";
  const size_t cap = settings_.max_handler_bytes;

  // The bytes that will run: always bytes whose digest was just checked.
  std::optional<std::string> verified;
  std::string selected;
  // The first candidate that yields checked bytes wins; older candidates are then not tried. An
  // older candidate already on disk is used without a download when every newer one fails.
  for (const auto& [stamp, hash] : candidates) {
    log->debug("timestamp: {}, hash: {}", stamp, hash);
    if (hash == kDoNotCheck) {
      log->warn("task {}: candidate {} is not checked by digest, skipped", task_name, stamp);
      continue;
    }
    if (!is_digest(hash)) {
      log->warn("task {}: candidate {} has no valid digest, skipped", task_name, stamp);
      continue;
    }
    auto current = read_handler(handler_path, cap);
    // "file_not_found" only feeds the log line. It can never equal the digest, because is_digest
    // already passed.
    std::string current_hash = current ? sha256_hex(*current) : "file_not_found";
    if (current && current_hash == hash) {
      log->debug("task_handler already downloaded, hash: {}", hash);
      verified = std::move(current);
      selected = hash;
      break;
    }
    try {
      // Built only from the validated name and a 64-hex digest.
      const std::string url = settings_.object_store + "ostrid/task_handlers/" + task_name + "/" + hash + ".py";
      log->info("New handler detected, old_hash: {}, new_hash: {}, path: {}", current_hash, hash, handler_path);
      make_handler_dir(dir);
      auto bytes = pull_file(handler_path, url);
      // A download with the wrong digest is dropped without being written, and the next candidate
      // is tried.
      if (bytes && sha256_hex(*bytes) == hash) {
        install_handler(dir, handler_path, *bytes);
        verified = std::move(bytes);
        selected = hash;
        break;
      }
    } catch (const std::exception& e) {
      log->error("Unable to pull file path: {}", handler_path);
      log->debug("pull failure: {}", e.what());
    }
  }

  // get<std::string> throws when update_url is present but not a string.
  const std::string update_url = task.contains("update_url") ? task["update_url"].get<std::string>()
                                                               : settings_.update_url;
  const json info = {{"update_url", update_url}, {"task_id", task_id}, {"task_name", task_name}, {"op", op}};
  log->debug("task received. name: {} id: {} op: {} hash: {} task_ctx: {}", task_name, task_id, op, selected,
             task_ctx.dump());

  json status = {{"task_id", task_id}, {"task_name", task_name}, {"op", op}, {"status", "processing"}};
  // Context keys are copied in and override same-named fields, "status" included. A null context
  // is allowed; any other non-object throws before any update is sent.
  if (task_ctx.is_object())
    for (auto& [k, v] : task_ctx.items()) status[k] = v;
  else if (!task_ctx.is_null())
    throw std::invalid_argument("handle_task: task_ctx is not an object");
  // The version and hash are reported only for a candidate; the fallback sets handler_hash only on
  // its second download.
  if (verified) {
    status["ostrid_version"] = get_version();
    status["handler_hash"] = selected;
  }
  // This "processing" update goes out before the fallback and before the run.
  send_task_update(update_url, status);

  if (!verified) {
    const std::string bucket_url = task.contains("bucket_url") ? task["bucket_url"].get<std::string>()
                                                                 : settings_.bucket_base + task_name + ".py";
    const std::string expected = task.value("task_handler_hash", std::string());
    auto fail = [&](const std::string& info_text) {
      status["status"] = "error";
      status["info"] = info_text;
      send_task_update(update_url, status);
    };
    // Without a digest there is nothing to check the handler against.
    if (!is_digest(expected)) {
      log->error("handle_task: task_handler_hash {} is not a digest; handler not run", expected);
      fail("Missing or invalid task_handler_hash");
      return;
    }
    auto current = read_handler(handler_path, cap);
    // A missing file gets one pull. If that pull's digest mismatches, verified stays empty and the
    // block below pulls the same address again.
    if (!current) {
      log->warn("file {} does not exist, pulling from bucket {} ", handler_path, bucket_url);
      make_handler_dir(dir);
      auto bytes = pull_file(handler_path, bucket_url);
      if (bytes && sha256_hex(*bytes) == expected) {
        install_handler(dir, handler_path, *bytes);
        verified = std::move(bytes);
      }
    } else if (sha256_hex(*current) == expected) {
      verified = std::move(current);
    }
    // The last attempt: a failed pull or a mismatched digest is reported as an error, and nothing
    // runs.
    if (!verified) {
      make_handler_dir(dir);
      auto bytes = pull_file(handler_path, bucket_url);
      if (!bytes) {
        log->error("Unable to pull task handler file: {}", handler_path);
        fail("Unable to pull task handler file");
        return;
      }
      std::string got = sha256_hex(*bytes);
      if (got != expected) {
        log->debug("handle_task: task_handler_hash mismatch. Got {}, expected {}", got, expected);
        fail("Missing or invalid task_handler_hash");
        return;
      }
      install_handler(dir, handler_path, *bytes);
      verified = std::move(bytes);
      status["handler_hash"] = expected;
    }
  }

  if (settings_.before_run) settings_.before_run();

  try {
    std::string out_piece, err_piece;
    // Declared outside the subprocess scope, so the copy outlives the child and is removed
    // afterwards.
    RunCopy copy;
    // A private copy of the checked bytes runs, so the handler path may
    // change meanwhile (another task of the same name) without effect.
    copy.path = write_private(dir, ".run-", *verified);
    // exec replaces the shell with the script. Every argument is shell_quote'd; info goes first
    // and the context second.
    const std::string command =
        "exec " + shell_quote(copy.path) + " " + shell_quote(info.dump()) + " " + shell_quote(task_ctx.dump());
    std::optional<int> code;
    {
      SubprocessUnsafe proc(command, std::chrono::milliseconds(0));
      // Each callback keeps only the latest piece it received, not the whole output.
      code = proc.output(
          [&](const std::string& piece, double) {
            out_piece = piece;
            return true;
          },
          [&](const std::string& piece, double) {
            err_piece = piece;
            return true;
          });
    }
    // A run counts as a success when the last stdout or stderr piece is exactly "success", or when
    // the exit code is 0. So a nonzero exit with a last piece of "success" still succeeds.
    if (out_piece == "success" || err_piece == "success" || (code && *code == 0)) {
      log->debug("task {} succeeded, sending success to webserver. result: {}", task_id, redact(out_piece));
      status["status"] = "success";
      // info is a JSON text holding both pieces, not a nested object.
      status["info"] = json_out(json{{"std_out", out_piece}, {"std_err", err_piece}});
    } else {
      log->debug("task {} failed, sending failure to webserver. code: {} result: {} err: {}", task_id,
                 code ? *code : -1234565, redact(out_piece), redact(err_piece));
      status["status"] = "error";
      // The error text is stderr followed by stdout.
      status["info"] = err_piece + out_piece;
    }
    send_task_update(update_url, status);
  } catch (const std::exception& e) {
    log->error("Exception from child process: {}", e.what());
    status["status"] = "error";
    status["info"] = e.what();
    send_task_update(update_url, status);
  } catch (...) {
    log->error("Exception from child process: unknown");
    status["status"] = "error";
    status["info"] = "unknown error";
    send_task_update(update_url, status);
  }
}

}  // namespace tarn
