/*
 * Keeps an instance list in step with docker. list_ asks docker for containers whose listing line
 * carries a C.<digits> name, inspects each, and turns the objects into Container records through
 * assign_. keep_unread_ then keeps a record for each listed instance whose inspection or image
 * labels could not be read. Daemon labels are kept only where the image's own labels are known and
 * do not already carry the same value. All lists share one cache of writable-layer paths and image
 * labels under one fork-safe mutex, and the last good listing of any list prunes that cache.
 */
#include "instances/OstridList.h"
#include "instances/layer_file.h"
#include "instances/volumes.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>

#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/strutil.h"

namespace tarn {

namespace {

using label_map = std::map<std::string, std::string>;

// read_state never spends longer than this on one key file.
constexpr int key_read_timeout_ms = 2000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// First line of a program's error text, short enough for one log line.
std::string first_line(const std::string& text) {
  // With no newline, find gives npos and the whole text is kept; a 500-character single line comes
  // back as its first 300 characters.
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > 300) line.resize(300);
  return line;
}

// Renter bytes in a log line: no control characters, so no forged lines.
std::string loggable(const std::string& s) {
  std::string out = s;
  // The unsigned cast keeps bytes of 0x80 and above, such as UTF-8, which would be negative as a
  // signed char and would otherwise pass the < 0x20 test.
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// The process-wide caches. Both are keyed by content-derived ids (a
// container id, an image id), so an entry never goes stale; both keep only
// what the last good listing (of any list) has.
struct Caches {
  std::mutex m;
  std::map<std::string, std::string> writable_paths;  // container id -> containerd upper dir
  std::map<std::string, label_map> image_labels;      // image id (no "sha256:") -> its daemon labels
};
// Declared ahead so the lock handlers below can name it before its body.
Caches& caches();
void lock_caches() { caches().m.lock(); }
void unlock_caches() { caches().m.unlock(); }
// The handlers are registered once, on the first call, together with the static Caches. Before a
// fork the forking thread takes the lock, so no other thread holds it at the fork, and both parent
// and child release it afterwards.
Caches& caches() {
  static Caches c;
  // A child forked while another thread holds the lock would inherit it
  // locked; the lock is never held across a fork or a log call.
  static const bool fork_safe = (::pthread_atfork(lock_caches, unlock_caches, unlock_caches), true);
  (void)fork_safe;
  return c;
}

const ArgvRunner& runner_or_default(const ArgvRunner& run) {
  // An empty runner means the default docker query. The reference returned is either the caller's
  // argument or this static, so it lives as long as the argument does.
  static const ArgvRunner fallback = run_docker_query;
  return run ? run : fallback;
}

// The image id of an inspect object (without "sha256:"), "" when none.
std::string image_of(const json& obj) {
  auto it = obj.find("Image");
  return it != obj.end() && it->is_string() ? without_sha256(it->get<std::string>()) : std::string();
}

// Two docker ids of one object: one a prefix of the other.
bool same_id(const std::string& a, const std::string& b) {
  const std::string x = without_sha256(a), y = without_sha256(b);
  // Without this check an empty id would be a prefix of every id and match all of them.
  if (x.empty() || y.empty()) return false;
  // Compares the shorter id against the head of the longer one: "sha256:ab12" and "ab12cd" both
  // reduce to a prefix match and count as one object.
  return x.size() <= y.size() ? y.compare(0, x.size(), x) == 0 : x.compare(0, y.size(), y) == 0;
}

// What the daemon reads of an image's labels: its own keys, of a daemon
// label's length (daemon_labels ignores longer ones).
label_map daemon_labels_of_image(const json& image) {
  label_map out;
  static const json::json_pointer labels_ptr("/Config/Labels");
  // Labels that are missing or not an object give an empty map, the same as an image with no
  // daemon labels.
  if (!image.contains(labels_ptr) || !image.at(labels_ptr).is_object()) return out;
  for (const auto& [k, v] : image.at(labels_ptr).items())
    if (is_daemon_label(k) && v.is_string() && v.get_ref<const std::string&>().size() <= kMaxDaemonLabelValue)
      out.emplace(k, v.get<std::string>());
  return out;
}

// The caches keep the images and containers that `records` (a listing) has.
void forget_unlisted(const std::vector<Container>& records) {
  std::set<std::string> images, ids;
  for (const auto& c : records) {
    if (!c.image_id_.empty()) images.insert(c.image_id_);
    if (!c.id_.empty()) ids.insert(c.id_);
  }
  // Uses the cache lock only for the erasure. The id sets are built before it is taken.
  std::lock_guard<std::mutex> g(caches().m);
  std::erase_if(caches().image_labels, [&](const auto& kv) { return !images.count(kv.first); });
  std::erase_if(caches().writable_paths, [&](const auto& kv) { return !ids.count(kv.first); });
}

// The instance's key file, read beneath the writable layer through the one
// reader of renter files (no link followed, regular files only).
enum class KeyRead { ok, missing, rejected };
KeyRead read_key_file(const std::string& base, std::string& text, std::string& why) {
  LayerRead r = read_layer_file(base, {"root", ".ssh", "authorized_keys"}, OstridList::max_key_file,
                                key_read_timeout_ms, text, why);
  // Any other LayerRead value counts as rejected.
  return r == LayerRead::ok ? KeyRead::ok : r == LayerRead::missing ? KeyRead::missing : KeyRead::rejected;
}

}  // namespace

bool is_vm_runner_label(const std::string& key) {
  for (auto k : kVmRunnerLabelKeys)
    if (key == k) return true;
  // When the key is shorter than the prefix, compare sees unequal lengths and gives false.
  return key.compare(0, kVmPortLabelPrefix.size(), kVmPortLabelPrefix) == 0;
}

bool is_daemon_label(const std::string& key) { return is_vm_runner_label(key) || key == kCreationLabel; }

// Non-daemon labels always pass. A daemon label passes only if image labels are known, the value
// is within kMaxDaemonLabelValue, and the image does not hold the same key with the same value.
// Example: creation label "x" is dropped when the image also has "x", kept when the image lacks it
// or has "y", and dropped when image is null.
label_map daemon_labels(const label_map& container, const label_map* image) {
  label_map out;
  for (const auto& [k, v] : container) {
    if (is_daemon_label(k)) {
      if (!image || v.size() > kMaxDaemonLabelValue) continue;
      auto it = image->find(k);
      if (it != image->end() && it->second == v) continue;
    }
    out.emplace(k, v);
  }
  return out;
}

void apply_daemon_labels(Container& c, const label_map* image) {
  // Cleared first because a record copied from an earlier list may still hold an old value.
  c.unchecked_creation_label_.clear();
  // With image labels unknown, daemon_labels below drops the creation label, so its value, if
  // short enough, is set aside here as unchecked instead.
  if (auto it = c.labels_.find(kCreationLabel);
      !image && it != c.labels_.end() && it->second.size() <= kMaxDaemonLabelValue)
    c.unchecked_creation_label_ = it->second;
  c.labels_ = daemon_labels(c.labels_, image);
}

// Lists at once. The outcome is kept in `listed`, and on failure conts stays empty.
OstridList::OstridList(ArgvRunner run) : run_(std::move(run)) { listed = List(nullptr); }

// Starts from earlier records, so assign_ can carry their SSH keys by name and keep_unread_ can
// reuse them for instances that fail inspection.
OstridList::OstridList(ArgvRunner run, std::vector<Container> last) : conts(std::move(last)), run_(std::move(run)) {
  listed = List(nullptr);
}

std::optional<std::vector<OstridList::Listed>> OstridList::list_instances(const char* who, const ArgvRunner& run,
                                                                          size_t* listing_bytes) {
  ExecOut r = runner_or_default(run)(
      {"docker", "container", "ls", "-a", "--no-trunc", "--format", "{{.ID}} {{.Names}}"});
  // Set before the status check, so the caller sees the size even when the listing failed.
  if (listing_bytes) *listing_bytes = r.out.size();
  if (r.status != 0) {
    get_deflog()->error("{} docker container ls failed, exit {}: {}", who, r.status, first_line(r.err));
    return std::nullopt;
  }
  // Searched over the whole line, id and every name. A line with no such name anywhere is not an
  // instance.
  static const std::regex instance_re("\\bC\\.[0-9]+\\b", std::regex::ECMAScript);
  std::vector<Listed> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (!std::regex_search(line, instance_re)) continue;
    const auto blank = line.find(' ');
    // The id is the text before the first blank, or the whole line when there is none. The name
    // stays empty until a comma-separated name passes is_instance_name.
    Listed l{line.substr(0, blank), ""};
    if (!is_docker_id(l.id)) {
      get_deflog()->warn("{} skipped a listing line without a container id: {}", who, loggable(first_line(line)));
      continue;
    }
    if (blank != std::string::npos)
      for (const auto& n : split(line.substr(blank + 1), ","))
        if (is_instance_name(n)) {
          l.name = n;
          break;
        }
    out.push_back(std::move(l));
  }
  return out;
}

std::optional<std::vector<std::string>> OstridList::list_instance_ids(const char* who, const ArgvRunner& run,
                                                                     size_t* listing_bytes) {
  auto listed = list_instances(who, run, listing_bytes);
  if (!listed) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(listed->size());
  for (auto& l : *listed) ids.push_back(std::move(l.id));
  return ids;
}

// Gathers uncached image ids under the lock, drops the lock while docker inspects them, and stores
// the results under it again. It returns the ids, without "sha256:", of images whose inspection
// failed, so their instances can be held back.
std::set<std::string> OstridList::learn_image_labels_(const json& inspect) {
  std::vector<std::string> wanted;
  {
    std::lock_guard<std::mutex> g(caches().m);
    for (const auto& o : inspect) {
      if (!o.is_object()) continue;
      std::string id = image_of(o);
      if (!is_docker_id(id) || caches().image_labels.count(id)) continue;
      // The linear search keeps each image once when several instances share it.
      if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
    }
  }
  if (wanted.empty()) return {};
  Inspected got = inspect_each(wanted, InspectKind::image, 10, {}, run_);
  {
    std::lock_guard<std::mutex> g(caches().m);
    for (const auto& img : got.objects) {
      if (!img.is_object() || !img.contains("Id") || !img["Id"].is_string()) continue;
      caches().image_labels[without_sha256(img["Id"].get<std::string>())] = daemon_labels_of_image(img);
    }
  }
  std::set<std::string> unread;
  for (const auto& id : got.failed) unread.insert(without_sha256(id));
  return unread;
}

// A copy made under the lock, so the caller reads it without holding the mutex.
std::map<std::string, label_map> OstridList::image_label_cache() {
  std::lock_guard<std::mutex> g(caches().m);
  return caches().image_labels;
}

bool OstridList::images_known() const {
  // A record that keep_unread_ built only from the listing has a failed inspection and no image
  // id, so its image labels were never looked for.
  return std::none_of(conts.begin(), conts.end(),
                      [](const Container& c) { return c.inspection_failed_ && c.image_id_.empty(); });
}

bool OstridList::List(const std::string* text) { return list_(text, nullptr); }

bool OstridList::ListWith(const std::function<void()>& batch_f) { return list_(nullptr, nullptr, batch_f); }

// Runs in one of two modes. With text null it lists and inspects through docker. With text given
// it parses that inspect text, where "[]" means no instances. Both paths then share assign_ and
// the cache updates.
bool OstridList::list_(const std::string* text, json* accepted_out, const std::function<void()>& batch_f) {
  get_deflog()->info("List()");
  auto t0 = std::chrono::steady_clock::now();
  try {
    json parsed = json::array();
    std::optional<std::vector<Listed>> listing;
    std::vector<std::string> failed;
    if (!text) {
      size_t listing_bytes = 0;
      listing = list_instances("List()", run_, &listing_bytes);
      get_deflog()->info("List() {} ", listing_bytes);
      if (!listing) return false;
      std::vector<std::string> ids;
      ids.reserve(listing->size());
      for (const auto& l : *listing) ids.push_back(l.id);
      // The inspect objects are used as parsed: no text made of them only to
      // be parsed again.
      Inspected got = inspect_each(ids, InspectKind::container, 10, batch_f, run_, &memo_);
      memo_.keep_only(ids);
      parsed = std::move(got.objects);
      failed = std::move(got.failed);
      if (!parsed.empty()) get_deflog()->info("List() parse {} objects", parsed.size());
    } else if (*text != "[]") {
      get_deflog()->info("List() parse {} ", text->size());
      parsed = json::parse(*text);
      if (!parsed.is_array()) throw std::runtime_error("inspect text is not a JSON array");
    }
    // An instance whose image's labels could not be read cannot be told
    // from a VM runner or a creation: it fails as its inspection would.
    std::set<std::string> unread_images = learn_image_labels_(parsed);
    // Without a live listing, keep_unread_ cannot hold such instances back. They are assigned
    // instead with no image labels, so their daemon labels are dropped.
    if (!listing) unread_images.clear();
    // assign_ works on a copy, so when it fails conts keeps its previous records.
    std::vector<Container> records = conts;
    std::vector<size_t> kept;
    std::vector<std::string> unread;
    // Ids of instances whose image labels were unread join the failed inspections, and
    // keep_unread_ treats both the same.
    if (!assign_(records, parsed, kept, unread_images, &unread)) return false;
    failed.insert(failed.end(), unread.begin(), unread.end());
    json accepted = json::array();
    // Moved, not copied: the objects of 50 instances are about a megabyte.
    for (size_t i : kept) accepted.push_back(std::move(parsed[i]));
    // Frees the objects that were not kept before the new inspect text is built.
    parsed = json();
    if (listing) keep_unread_(*listing, failed, records, accepted);
    conts = std::move(records);
    // Runs only after conts holds the new records, so the caches are pruned to this listing.
    forget_unlisted(conts);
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

// Rebuilds records and objects in listing order. A record is matched by id prefix, and each record
// is used at most once. An unmatched listed instance is kept only if it has an instance name and
// its id is among the failed; it gets its earlier record or a minimal one, marked
// inspection_failed_. Everything else is dropped.
void OstridList::keep_unread_(const std::vector<Listed>& listing, const std::vector<std::string>& failed,
                              std::vector<Container>& records, json& objects) const {
  std::map<std::string, size_t> by_id;
  for (size_t i = 0; i < records.size(); ++i) by_id.emplace(without_sha256(records[i].id_), i);
  // Parsed without exceptions. Bad text gives a value that is not an array, so failed instances
  // fall back to the minimal {"Id","Name"} object.
  const json last = failed.empty() ? json::array() : json::parse(inspect_text, nullptr, false);
  auto failed_alone = [&](const std::string& id) {
    return std::any_of(failed.begin(), failed.end(), [&](const std::string& f) { return same_id(f, id); });
  };
  std::vector<Container> out;
  json out_objects = json::array();
  std::vector<bool> taken(records.size(), false);
  for (const auto& l : listing) {
    // Keys are full ids, so the first key at or after l.id is the only candidate that can start
    // with it. For l.id "ab12", a key "ab12ef…" matches and "ab13…" does not.
    auto it = by_id.lower_bound(l.id);
    if (it != by_id.end() && it->first.compare(0, l.id.size(), l.id) == 0 && !taken[it->second]) {
      taken[it->second] = true;
      out.push_back(std::move(records[it->second]));
      out_objects.push_back(std::move(objects[it->second]));
      continue;
    }
    // Skipped as gone when it is absent from failed, because its inspection succeeded yet assign_
    // produced no record for it.
    if (l.name.empty() || !failed_alone(l.id)) continue;  // gone since it was listed, or no instance
    const Container* before = nullptr;
    for (const auto& c : conts)
      if (same_id(c.id_, l.id) || c.name_ == l.name) {
        before = &c;
        break;
      }
    Container r;
    if (before) {
      r = *before;
    } else {
      r.name_ = l.name;
      r.id_ = l.id;
      r.SSHpubkey_ = "unknown";
    }
    r.inspection_failed_ = true;
    json o = {{"Id", r.id_}, {"Name", "/" + r.name_}};
    if (last.is_array())
      for (const auto& was : last)
        if (object_matches(was, l.id) || object_matches(was, r.name_)) {
          o = was;
          break;
        }
    get_deflog()->error("List() {} not inspected; {}", r.name_,
                        before ? "its last record is kept" : "only its listing's name and id are known");
    out.push_back(std::move(r));
    out_objects.push_back(std::move(o));
  }
  // A record that no listed id names (docker answered one id twice) is no
  // instance of this listing.
  records = std::move(out);
  objects = std::move(out_objects);
}

// Copies the kept objects into accepted in record order. inspect itself is left unchanged.
bool OstridList::assign_conts(std::vector<Container>& list, const json& inspect, json* accepted) {
  std::vector<size_t> kept;
  if (!assign_(list, inspect, kept)) return false;
  if (accepted) {
    *accepted = json::array();
    for (size_t i : kept) accepted->push_back(inspect[i]);
  }
  return true;
}

bool OstridList::assign_(std::vector<Container>& list, const json& inspect, std::vector<size_t>& kept,
                         const std::set<std::string>& unread_images, std::vector<std::string>* unread) {
  get_deflog()->info("assign_conts {} ", list.size());
  try {
    // Keys of the old records, carried by name. If two records share a name, the later one wins.
    std::map<std::string, std::string> carried;
    for (const auto& c : list) carried[c.name_] = c.SSHpubkey_;

    std::vector<Container> fresh;
    std::vector<size_t> idx;
    std::vector<std::string> not_read;
    for (size_t i = 0; i < inspect.size(); ++i) {
      const json& obj = inspect[i];
      // A malformed object throws here and is caught below, so list and kept stay as they were.
      Container c = obj.get<Container>();
      if (!accept_instance_name(c.name_)) continue;
      if (unread_images.count(image_of(obj))) {
        not_read.push_back(c.id_);
        continue;
      }
      // Called outside the label lock below. It takes the cache mutex itself, and std::mutex is
      // not recursive.
      c.writeable_path_ = get_container_writeable_path(obj, run_);
      c.anon_volumes_ = anonymous_volume_dirs(obj);
      fresh.push_back(std::move(c));
      idx.push_back(i);
    }
    {
      // The images' labels, looked up under one lock for the listing (and
      // no log call under it).
      std::lock_guard<std::mutex> g(caches().m);
      for (size_t j = 0; j < fresh.size(); ++j) {
        auto labels = caches().image_labels.find(image_of(inspect[idx[j]]));
        apply_daemon_labels(fresh[j], labels == caches().image_labels.end() ? nullptr : &labels->second);
      }
    }

    std::string trace;
    for (auto& c : fresh) {
      c.SSHpubkey_ = "unknown";
      auto it = carried.find(c.name_);
      if (it != carried.end()) c.SSHpubkey_ = it->second;
      trace += c.name_ + " " + loggable(c.SSHpubkey_.substr(0, 8));
      // read_state reads the key file only for records whose key is still "unknown". The trace
      // shows the first 8 characters before and after.
      read_state(c);
      trace += " " + loggable(c.SSHpubkey_.substr(0, 8));
    }
    // list is replaced only at the end, so a failure partway through leaves it as it was.
    list = std::move(fresh);
    kept = std::move(idx);
    if (unread) *unread = std::move(not_read);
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
  // key replaces "unknown" even when the read missed or was refused. Later lists then carry this
  // value by name instead of reading the file again.
  c.SSHpubkey_ = key;
  get_deflog()->info("read_state: {} key unknown  path: {}  read SSHpubkey_[{}]: {}", c.name_, path,
                     key.size(), loggable(key.substr(0, 16)));
}

// Tried in order: the overlay UpperDir when absolute, then a devicemapper path, then containerd's
// snapshot mounts. Any exception gives "", the same as no writable path.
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
      // Keeps the text after the last '-'. For "pool-abc" the path is
      // /var/lib/docker/devicemapper/mnt/abc/rootfs. The checks stop the part from naming a
      // directory outside mnt.
      std::string part = name.substr(name.rfind('-') == std::string::npos ? 0 : name.rfind('-') + 1);
      if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) return "";
      return "/var/lib/docker/devicemapper/mnt/" + part + "/rootfs";
    }
    if (!obj.contains("Id")) return "";
    std::string id = obj.at("Id").get<std::string>();
    // Checked before the id is used as a cache key and as an argument to ctr.
    if (!is_docker_id(id)) return "";
    {
      std::lock_guard<std::mutex> g(caches().m);
      auto it = caches().writable_paths.find(id);
      if (it != caches().writable_paths.end()) return it->second;
    }
    // Runs without the lock, and only a good answer is cached. A failed lookup is therefore tried
    // again on the next list.
    ExecOut r = runner_or_default(run)({"sudo", "ctr", "-n", "moby", "snapshots", "mounts", "/dev/null", id});
    static const std::string key = "upperdir=";
    auto at = r.out.find(key);
    if (at == std::string::npos) return "";
    // Takes the text from "upperdir=" up to the next comma:
    // "lowerdir=/a,upperdir=/x/fs,workdir=/w" gives "/x/fs".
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
  // Only the exact value "y" counts. Other values and a missing label mean not a VM.
  return it != c.labels_.end() && it->second == "y";
}

int OstridList::count_vm_gpus() const {
  int n = 0;
  for (const auto& c : conts) {
    if (!is_vm(c) || c.status_ != "running") continue;
    auto it = c.env_.find("NVIDIA_VISIBLE_DEVICES");
    // Counts the comma-separated devices of each running VM record: "0,2" adds 2.
    if (it != c.env_.end()) n += static_cast<int>(split(it->second, ",").size());
  }
  return n;
}

std::vector<Container> OstridList::cur_running() const {
  // Copies, so callers can keep them after conts is replaced by a later list.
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
