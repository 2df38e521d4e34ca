#include "instances/OstridList.h"
#include "instances/layer_file.h"
#include "instances/volumes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>

#include "foundation/json_out.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/spawn.h"
#include "foundation/strutil.h"

namespace tarn {

namespace {

using label_map = std::map<std::string, std::string>;

// A docker query that takes longer than this is treated as docker not
// answering; the main loop must not hang on a stuck engine.
constexpr int docker_query_timeout_ms = 60000;
// Inspect output of ten containers is a few hundred KiB; far more than this
// is not docker talking.
constexpr size_t docker_query_max_output = 64u << 20;
// read_state never spends longer than this on one key file.
constexpr int key_read_timeout_ms = 2000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string strip_sha256(const std::string& id) {
  static const std::string tag = "sha256:";
  return id.compare(0, tag.size(), tag) == 0 ? id.substr(tag.size()) : id;
}

bool all_hex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// First line of a program's error text, short enough for one log line.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > 300) line.resize(300);
  return line;
}

// Renter bytes in a log line: no control characters, so no forged lines.
std::string loggable(const std::string& s) {
  std::string out = s;
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// The process-wide caches. Both are keyed by content-derived ids (a
// container id, an image id), so an entry never goes stale.
struct Caches {
  std::mutex m;
  std::map<std::string, std::string> writable_paths;  // container id -> containerd upper dir
  std::map<std::string, label_map> image_labels;      // image id (no "sha256:") -> Config.Labels
};
Caches& caches();
void lock_caches() { caches().m.lock(); }
void unlock_caches() { caches().m.unlock(); }
Caches& caches() {
  static Caches c;
  // A child forked while another thread holds the lock would inherit it
  // locked; the lock is never held across a fork or a log call.
  static const bool fork_safe = (::pthread_atfork(lock_caches, unlock_caches, unlock_caches), true);
  (void)fork_safe;
  return c;
}

const ArgvRunner& runner_or_default(const ArgvRunner& run) {
  static const ArgvRunner fallback = run_docker_query;
  return run ? run : fallback;
}

// True when the inspect object is the one docker found for `id` (a short or
// full id, with or without "sha256:", or a name).
bool object_matches(const json& obj, const std::string& id) {
  if (!obj.is_object()) return false;
  std::string want = strip_sha256(id);
  auto it = obj.find("Id");
  if (it != obj.end() && it->is_string()) {
    std::string have = strip_sha256(it->get<std::string>());
    if (!want.empty() && have.compare(0, want.size(), want) == 0) return true;
  }
  auto nm = obj.find("Name");
  if (nm != obj.end() && nm->is_string() && (*nm == id || *nm == "/" + id)) return true;
  auto tags = obj.find("RepoTags");
  if (tags != obj.end() && tags->is_array())
    for (const auto& t : *tags)
      if (t.is_string() && t == id) return true;
  return false;
}

std::optional<json> parse_array(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  return j;
}

std::vector<std::string> inspect_argv(const std::vector<std::string>& ids) {
  std::vector<std::string> argv = {"docker", "inspect", "--"};
  argv.insert(argv.end(), ids.begin(), ids.end());
  return argv;
}

// One batch into `out`. Docker prints the objects it found on standard output
// and complains on standard error about ids it did not find; it prints "[]"
// even when the engine does not answer, so only its error text tells a
// vanished container from a failed query. False with `error` set when docker
// could not answer for some id.
bool inspect_batch(const std::vector<std::string>& batch, const ArgvRunner& run, json& out,
                   std::string& error) {
  ExecOut r = run(inspect_argv(batch));
  auto found = parse_array(r.out);
  if (r.status == 0) {
    if (!found) {
      error = "output is not a JSON array";
      return false;
    }
    for (auto& o : *found) out.push_back(std::move(o));
    return true;
  }
  // One id: this run already is the question about that id.
  if (batch.size() == 1) {
    if (found && r.err.find("No such object") != std::string::npos) {
      get_deflog()->info("docker_inspect_batched: {} is gone, skipped", loggable(batch[0]));
      return true;
    }
    error = "docker inspect exit " + std::to_string(r.status) + ": " + first_line(r.err);
    return false;
  }
  json got = found ? *found : json::array();
  std::set<std::string> have_ids;
  for (const auto& o : got)
    if (o.is_object() && o.contains("Id") && o["Id"].is_string()) have_ids.insert(o["Id"].get<std::string>());
  for (const auto& id : batch) {
    if (std::any_of(got.begin(), got.end(), [&](const json& o) { return object_matches(o, id); }))
      continue;
    ExecOut one = run(inspect_argv({id}));
    auto single = parse_array(one.out);
    if (one.status == 0 && single) {
      for (auto& o : *single) {
        std::string oid = o.is_object() && o.contains("Id") && o["Id"].is_string() ? o["Id"].get<std::string>() : "";
        if (oid.empty() || have_ids.insert(oid).second) got.push_back(std::move(o));
      }
      continue;
    }
    if (single && one.err.find("No such object") != std::string::npos) {
      get_deflog()->info("docker_inspect_batched: {} is gone, skipped", loggable(id));
      continue;
    }
    error = "docker inspect exit " + std::to_string(one.status) + ": " + first_line(one.err.empty() ? r.err : one.err);
    return false;
  }
  for (auto& o : got) out.push_back(std::move(o));
  return true;
}

// The instance's key file, read beneath the writable layer through the one
// reader of renter files (no link followed, regular files only).
enum class KeyRead { ok, missing, rejected };
KeyRead read_key_file(const std::string& base, std::string& text, std::string& why) {
  LayerRead r = read_layer_file(base, {"root", ".ssh", "authorized_keys"}, OstridList::max_key_file,
                                key_read_timeout_ms, text, why);
  return r == LayerRead::ok ? KeyRead::ok : r == LayerRead::missing ? KeyRead::missing : KeyRead::rejected;
}

}  // namespace

ExecOut run_docker_query(const std::vector<std::string>& argv) {
  return run_argv_bounded(argv, std::chrono::milliseconds(docker_query_timeout_ms));
}

ExecOut run_argv_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
                         const std::map<std::string, std::string>& env, const std::string& input) {
  ExecOut res;
  int out_p[2], err_p[2], in_p[2] = {-1, -1};
  if (::pipe2(out_p, O_CLOEXEC) != 0) return res;
  if (::pipe2(err_p, O_CLOEXEC) != 0) {
    ::close(out_p[0]);
    ::close(out_p[1]);
    return res;
  }
  if (!input.empty() && ::pipe2(in_p, O_CLOEXEC) != 0) {
    for (int fd : {out_p[0], out_p[1], err_p[0], err_p[1]}) ::close(fd);
    return res;
  }
  int devnull = input.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  ExecImage image(argv, env);
  SpawnOptions opts;
  opts.stdin_fd = input.empty() ? devnull : in_p[0];
  opts.stdout_fd = out_p[1];
  opts.stderr_fd = err_p[1];
  opts.own_process_group = true;
  WatchedChild child;
  bool started = child.start(image, opts);
  int start_err = errno;
  ::close(out_p[1]);
  ::close(err_p[1]);
  if (devnull >= 0) ::close(devnull);
  if (in_p[0] >= 0) ::close(in_p[0]);
  int in_fd = in_p[1];
  if (!started) {
    ::close(out_p[0]);
    ::close(err_p[0]);
    if (in_fd >= 0) ::close(in_fd);
    res.err = std::string("cannot start ") + (argv.empty() ? "" : argv[0]) + ": " + std::strerror(start_err);
    return res;
  }
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  size_t fed = 0;
  feed_pipe(in_fd, input, fed);
  auto deadline = std::chrono::steady_clock::now() + bound;
  int fds[2] = {out_p[0], err_p[0]};
  std::string* sinks[2] = {&res.out, &res.err};
  bool timed_out = false, too_big = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd pfd[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int pr = ::poll(pfd, 3, static_cast<int>(std::min<long long>(left, 1000)));
    if (pr < 0 && errno != EINTR) break;
    if (in_fd >= 0 && (pfd[2].revents & (POLLOUT | POLLERR | POLLHUP))) feed_pipe(in_fd, input, fed);
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
      if (res.out.size() + res.err.size() > docker_query_max_output) too_big = true;
    }
    if (too_big) break;
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (in_fd >= 0) ::close(in_fd);
  // A program that closed its outputs may still run: the same bound applies.
  while (!timed_out && !too_big && !child.collect(false)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd pfd = {child.status_fd(), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  if (timed_out || too_big) {
    ::kill(-child.pid(), SIGTERM);
    ::usleep(100000);
    ::kill(-child.pid(), SIGKILL);
    child.collect(true);
    get_deflog()->warn("{} {}: {}", argv.empty() ? "" : argv[0], argv.size() > 1 ? argv[1] : "",
                       timed_out ? "timed out" : "output too large");
    res.status = timed_out ? 124 : -1;
    return res;
  }
  res.status = child.exit_code();
  return res;
}

std::string docker_inspect_batched(const std::vector<std::string>& ids, int n,
                                   const std::function<void()>& batch_f, bool* ok,
                                   const ArgvRunner& run) {
  return inspect_text_of(docker_inspect_batched_array(ids, n, batch_f, ok, run));
}

std::string inspect_text_of(const json& objects) { return objects.empty() ? "[]" : json_out(objects); }

json docker_inspect_batched_array(const std::vector<std::string>& ids, int n, const std::function<void()>& batch_f,
                                  bool* ok, const ArgvRunner& run) {
  if (ok) *ok = true;
  json merged = json::array();
  if (ids.empty()) return merged;
  const ArgvRunner& r = runner_or_default(run);
  const size_t step = n > 0 ? static_cast<size_t>(n) : 1;
  for (size_t start = 0; start < ids.size(); start += step) {
    std::vector<std::string> batch;
    for (size_t i = start; i < std::min(ids.size(), start + step); ++i)
      if (!ids[i].empty()) batch.push_back(ids[i]);
    if (batch.empty()) continue;
    json got = json::array();
    std::string error;
    bool good = false;
    try {
      good = inspect_batch(batch, r, got, error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (good) {
      for (auto& o : got) merged.push_back(std::move(o));
    } else {
      get_deflog()->warn("docker_inspect_batched: Failed to inspect batch starting at index {}: {}", start, error);
      if (ok) *ok = false;
    }
    if (batch_f) batch_f();
  }
  return merged;
}

bool is_vm_runner_label(const std::string& key) {
  static const std::string port_prefix = "ostrid.vm.port.";
  return key == "tarn.vm.is_vm" || key == "tarn.vm.wait_ssh" || key == "tarn.vm.memory_reservation" ||
         key.compare(0, port_prefix.size(), port_prefix) == 0;
}

bool is_daemon_label(const std::string& key) { return is_vm_runner_label(key) || key == kCreationLabel; }

label_map daemon_labels(const label_map& container, const label_map* image) {
  label_map out;
  for (const auto& [k, v] : container) {
    if (is_daemon_label(k)) {
      if (!image) continue;
      auto it = image->find(k);
      if (it != image->end() && it->second == v) continue;
    }
    out.emplace(k, v);
  }
  return out;
}

void apply_daemon_labels(Container& c, const label_map* image) {
  c.unchecked_creation_label_.clear();
  if (auto it = c.labels_.find(kCreationLabel); !image && it != c.labels_.end())
    c.unchecked_creation_label_ = it->second;
  c.labels_ = daemon_labels(c.labels_, image);
}

OstridList::OstridList(ArgvRunner run) : run_(std::move(run)) { listed = List(nullptr); }

std::optional<std::vector<std::string>> OstridList::list_instance_ids(const char* who, const ArgvRunner& run,
                                                                     size_t* listing_bytes) {
  ExecOut r = runner_or_default(run)({"docker", "container", "ls", "-a", "--format", "{{.ID}} {{.Names}}"});
  if (listing_bytes) *listing_bytes = r.out.size();
  if (r.status != 0) {
    get_deflog()->error("{} docker container ls failed, exit {}: {}", who, r.status, first_line(r.err));
    return std::nullopt;
  }
  static const std::regex instance_re("\\bC\\.[0-9]+\\b", std::regex::ECMAScript);
  std::vector<std::string> ids;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (!std::regex_search(line, instance_re)) continue;
    std::string id = line.substr(0, line.find(' '));
    if (!all_hex(id)) {
      get_deflog()->warn("{} skipped a listing line without a container id: {}", who, loggable(first_line(line)));
      continue;
    }
    ids.push_back(id);
  }
  return ids;
}

bool OstridList::learn_image_labels_(const json& inspect) {
  std::vector<std::string> wanted;
  {
    std::lock_guard<std::mutex> g(caches().m);
    for (const auto& o : inspect) {
      if (!o.is_object() || !o.contains("Image") || !o["Image"].is_string()) continue;
      std::string id = strip_sha256(o["Image"].get<std::string>());
      if (!all_hex(id) || caches().image_labels.count(id)) continue;
      if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
    }
  }
  if (wanted.empty()) return true;
  bool ok = true;
  std::string text = docker_inspect_batched(wanted, 10, {}, &ok, run_);
  if (!ok) return false;
  json images = json::parse(text);
  std::lock_guard<std::mutex> g(caches().m);
  for (const auto& img : images) {
    if (!img.is_object() || !img.contains("Id") || !img["Id"].is_string()) continue;
    label_map labels;
    const json* l = nullptr;
    if (img.contains("Config") && img["Config"].is_object() && img["Config"].contains("Labels"))
      l = &img["Config"]["Labels"];
    if (l && !l->is_null()) labels = l->get<label_map>();
    caches().image_labels[strip_sha256(img["Id"].get<std::string>())] = std::move(labels);
  }
  return true;
}

void OstridList::keep_daemon_labels(Container& c, const json& inspect_obj) {
  std::string id;
  if (inspect_obj.is_object() && inspect_obj.contains("Image") && inspect_obj["Image"].is_string())
    id = strip_sha256(inspect_obj["Image"].get<std::string>());
  std::lock_guard<std::mutex> g(caches().m);
  auto it = caches().image_labels.find(id);
  apply_daemon_labels(c, it == caches().image_labels.end() ? nullptr : &it->second);
}

bool OstridList::List(const std::string* text) { return list_(text, nullptr); }

bool OstridList::ListObjects(json inspect) {
  if (!inspect.is_array()) {
    get_deflog()->error("[1474] exception List<Container>: inspect objects are not a JSON array");
    return false;
  }
  return list_(nullptr, nullptr, &inspect);
}

bool OstridList::list_(const std::string* text, json* accepted_out, json* given) {
  get_deflog()->info("List()");
  auto t0 = std::chrono::steady_clock::now();
  try {
    // From docker the merged inspect objects are used as parsed: no text
    // made of them only to be parsed again.
    json parsed;
    if (given) {
      parsed = std::move(*given);
      if (!parsed.empty()) get_deflog()->info("List() parse {} objects", parsed.size());
    } else if (!text) {
      size_t listing_bytes = 0;
      auto ids = list_instance_ids("List()", run_, &listing_bytes);
      get_deflog()->info("List() {} ", listing_bytes);
      if (!ids) return false;
      bool ok = true;
      parsed = docker_inspect_batched_array(*ids, 10, {}, &ok, run_);
      if (!ok) {
        get_deflog()->error("List() docker inspect failed; keeping the last {} instances", conts.size());
        return false;
      }
      if (!parsed.empty()) get_deflog()->info("List() parse {} objects", parsed.size());
    } else if (*text != "[]") {
      get_deflog()->info("List() parse {} ", text->size());
      parsed = json::parse(*text);
      if (!parsed.is_array()) throw std::runtime_error("inspect text is not a JSON array");
    }
    std::vector<Container> fresh;
    json accepted = json::array();
    if (!parsed.empty()) {
      if (!learn_image_labels_(parsed)) {
        get_deflog()->error("List() image inspect failed; keeping the last {} instances", conts.size());
        return false;
      }
      fresh = conts;
      std::vector<size_t> kept;
      if (!assign_(fresh, parsed, kept)) return false;
      // Moved, not copied: the objects of 50 instances are about a megabyte.
      for (size_t i : kept) accepted.push_back(std::move(parsed[i]));
      parsed = json();
    }
    conts = std::move(fresh);
    inspect_text = std::string();  // the old text goes before the new one is made
    inspect_text = inspect_text_of(accepted);
    if (accepted_out) *accepted_out = std::move(accepted);
    get_deflog()->info("List() elap: {}", seconds_since(t0));
    return true;
  } catch (const std::exception& e) {
    get_deflog()->info("[1474] exception List<Container>: ");
    get_deflog()->error(std::string("[1474] exception List<Container>: ") + e.what());
  } catch (...) {
    get_deflog()->info("[1475] exception(unknown) List<Container>: ");
    get_deflog()->error("[1475] exception(unknown) List<Container>: ");
  }
  return false;
}

bool OstridList::assign_conts(std::vector<Container>& list, const json& inspect, json* accepted) {
  std::vector<size_t> kept;
  if (!assign_(list, inspect, kept)) return false;
  if (accepted) {
    *accepted = json::array();
    for (size_t i : kept) accepted->push_back(inspect[i]);
  }
  return true;
}

bool OstridList::assign_(std::vector<Container>& list, const json& inspect, std::vector<size_t>& kept) {
  get_deflog()->info("assign_conts {} ", list.size());
  try {
    std::map<std::string, std::string> carried;
    for (const auto& c : list) carried[c.name_] = c.SSHpubkey_;

    std::vector<Container> fresh;
    std::vector<size_t> idx;
    for (size_t i = 0; i < inspect.size(); ++i) {
      const json& obj = inspect[i];
      Container c = obj.get<Container>();
      if (!accept_instance_name(c.name_)) continue;
      c.writeable_path_ = get_container_writeable_path(obj, run_);
      c.anon_volumes_ = anonymous_volume_dirs(obj);
      keep_daemon_labels(c, obj);
      fresh.push_back(std::move(c));
      idx.push_back(i);
    }

    std::string trace;
    for (auto& c : fresh) {
      c.SSHpubkey_ = "unknown";
      auto it = carried.find(c.name_);
      if (it != carried.end()) c.SSHpubkey_ = it->second;
      trace += c.name_ + " " + loggable(c.SSHpubkey_.substr(0, 8));
      read_state(c);
      trace += " " + loggable(c.SSHpubkey_.substr(0, 8));
    }
    list = std::move(fresh);
    kept = std::move(idx);
    get_deflog()->info("assign_conts SSHpubkey_:  {}", trace);
    return true;
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("[1161] assign_conts exception : ") + e.what());
  } catch (...) {
    get_deflog()->error("[1162] assign_conts exception(unknown): ");
  }
  return false;
}

void OstridList::read_state(Container& c) {
  if (c.SSHpubkey_ != "unknown") return;
  if (c.writeable_path_.empty()) {
    // Without the instance's own layer there is nothing of the renter's to
    // read; the key stays unknown until a later refresh finds the layer.
    get_deflog()->debug("read_state: {} has no writable path, key stays unknown", c.name_);
    return;
  }
  std::string path = c.writeable_path_ + "/root/.ssh/authorized_keys";
  std::string key, why;
  KeyRead r = read_key_file(c.writeable_path_, key, why);
  if (r == KeyRead::rejected)
    get_deflog()->warn("read_state: {} key file refused ({}): {}", c.name_, why, path);
  c.SSHpubkey_ = key;
  get_deflog()->info("read_state: {} key unknown  path: {}  read SSHpubkey_[{}]: {}", c.name_, path,
                     key.size(), loggable(key.substr(0, 16)));
}

std::string OstridList::get_container_writeable_path(const json& obj, const ArgvRunner& run) {
  try {
    static const json::json_pointer upper("/GraphDriver/Data/UpperDir");
    static const json::json_pointer device("/GraphDriver/Data/DeviceName");
    if (obj.contains(upper) && obj.at(upper).is_string()) {
      std::string p = obj.at(upper).get<std::string>();
      if (!p.empty() && p[0] == '/') return p;
    }
    if (obj.contains(device) && obj.at(device).is_string()) {
      std::string name = obj.at(device).get<std::string>();
      std::string part = name.substr(name.rfind('-') == std::string::npos ? 0 : name.rfind('-') + 1);
      if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) return "";
      return "/var/lib/docker/devicemapper/mnt/" + part + "/rootfs";
    }
    if (!obj.contains("Id")) return "";
    std::string id = obj.at("Id").get<std::string>();
    if (!all_hex(id)) return "";
    {
      std::lock_guard<std::mutex> g(caches().m);
      auto it = caches().writable_paths.find(id);
      if (it != caches().writable_paths.end()) return it->second;
    }
    ExecOut r = runner_or_default(run)({"sudo", "ctr", "-n", "moby", "snapshots", "mounts", "/dev/null", id});
    static const std::string key = "upperdir=";
    auto at = r.out.find(key);
    if (at == std::string::npos) return "";
    std::string rest = r.out.substr(at + key.size());
    std::string path = boost::algorithm::trim_copy(rest.substr(0, rest.find(',')));
    if (path.empty() || path[0] != '/') return "";
    std::lock_guard<std::mutex> g(caches().m);
    caches().writable_paths[id] = path;
    return path;
  } catch (...) {
    return "";
  }
}

bool OstridList::is_vm(const Container& c) {
  auto it = c.labels_.find("tarn.vm.is_vm");
  return it != c.labels_.end() && it->second == "y";
}

int OstridList::count_vm_gpus() const {
  int n = 0;
  for (const auto& c : conts) {
    if (!is_vm(c) || c.status_ != "running") continue;
    auto it = c.env_.find("NVIDIA_VISIBLE_DEVICES");
    if (it != c.env_.end()) n += static_cast<int>(split(it->second, ",").size());
  }
  return n;
}

std::vector<Container> OstridList::cur_running() const {
  std::vector<Container> out;
  for (const auto& c : conts)
    if (c.status_ == "running") out.push_back(c);
  return out;
}

std::vector<Container> OstridList::cur_vm_running() const {
  std::vector<Container> out;
  for (const auto& c : conts)
    if (c.status_ == "running" && is_vm(c)) out.push_back(c);
  return out;
}

}  // namespace tarn
