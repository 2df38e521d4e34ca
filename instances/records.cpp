#include "instances/records.h"

#include <cctype>
#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>

#include <pthread.h>

#include "foundation/json_out.h"
#include "foundation/log.h"
#include "foundation/names.h"

namespace tarn {

namespace {

// Docker 20.10 prints null for an empty list or map ("Env": null, "Labels":
// null, "PortBindings": null); that is an empty value, not a malformed one.
bool has_value(const json& j, const char* key) { return j.contains(key) && !j.at(key).is_null(); }

// Decimal number at the start of s: leading blanks skipped, an optional sign,
// reading stops at the first non-digit; 0 without digits; clamped to int32.
int32_t leading_int(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > INT32_MAX) {
      v = static_cast<long long>(INT32_MAX) + 1;
      break;
    }
  }
  if (neg) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void strip_through_sha256(std::string& s) {
  static const std::string tag = "sha256:";
  auto at = s.find(tag);
  if (at != std::string::npos) s.erase(0, at + tag.size());
}

// A rejected value is outside text: cut it short and escape control bytes so
// it cannot forge log lines.
std::string printable(const std::string& s) {
  return json_out(json(s.substr(0, 96)));
}

// Lists are read again on every refresh; a bad entry is reported once per
// process, not once per refresh. Bounded so hostile input cannot grow it.
std::mutex& report_mutex() {
  static std::mutex m;
  // Readers also run in forked children; a child must not inherit the lock
  // taken. It is never held across a fork or a log call.
  static const bool fork_safe = (::pthread_atfork([] { report_mutex().lock(); }, [] { report_mutex().unlock(); },
                                                  [] { report_mutex().unlock(); }),
                                 true);
  (void)fork_safe;
  return m;
}

bool first_report(const std::string& what, const std::string& value) {
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> g(report_mutex());
  if (seen.size() >= 4096) return true;
  return seen.insert(what + '\n' + value).second;
}

}  // namespace

bool is_full_image_id(const std::string& s) {
  static const std::string prefix = "sha256:";
  return s.size() == prefix.size() + 64 && s.compare(0, prefix.size(), prefix) == 0 &&
         s.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

bool is_valid(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

void from_json(const json& j, Forwarder& f) {
  f.host_ = get<std::string>(j, "host", "");
  f.port_ = is_valid(j, "port") ? j.at("port").get<int32_t>() : -1;
  f.key_ = get<std::string>(j, "key", "");
  f.jupyter_path_ = get<std::string>(j, "jupyter_path", "");
}

namespace {

// One "env" pair, as the library reads a pair: an array whose first two
// members are strings (later members ignored).
const json& env_member(const json& kv, size_t i) {
  if (!kv.is_array())
    throw json::type_error::create(302, std::string("type must be array, but is ") + kv.type_name(), &kv);
  const json& v = kv.at(i);
  if (!v.is_string())
    throw json::type_error::create(302, std::string("type must be string, but is ") + v.type_name(), &v);
  return v;
}

}  // namespace

void read_env_pair(const json& kv, std::map<std::string, std::string>& env, bool take) {
  const json& name = env_member(kv, 0);
  const json& value = env_member(kv, 1);
  if (take)
    env.insert_or_assign(std::move(const_cast<json&>(name).get_ref<std::string&>()),
                         std::move(const_cast<json&>(value).get_ref<std::string&>()));
  else
    env.insert_or_assign(name.get_ref<const std::string&>(), value.get_ref<const std::string&>());
}

namespace {

// The environment pairs into the map (the last of a repeated name wins),
// pair by pair: a list of all pairs first would copy every value twice. With
// `take` the strings are moved out of `env`, which the caller owns.
void read_env(const json& env, Container& c, bool take) {
  if (!env.is_array())
    throw json::type_error::create(302, std::string("type must be array, but is ") + env.type_name(), &env);
  for (const auto& kv : env) read_env_pair(kv, c.env_, take);
}

void read_container(const json& j, Container& c, bool take_env, EnvRead* env_read) {
  c.SSHpubkey_ = get<std::string>(j, "SSHpubkey", "");
  c.onstart_init_ = get<std::string>(j, "onstart_init", "");

  Forwarder fw;
  if (is_valid(j, "forwarder")) from_json(j.at("forwarder"), fw);
  c.forwarder_ = fw;

  if (j.contains("Name")) c.name_ = j.at("Name").get<std::string>();
  if (j.contains("Id")) c.id_ = j.at("Id").get<std::string>();
  // Docker's inspection gives it as a string; a controller record's member
  // of that name and another type is passed over, not refused.
  if (auto created = j.find("Created"); created != j.end() && created->is_string()) c.Created_ = *created;
  if (j.contains("State")) {
    const json& st = j.at("State");
    c.status_ = st.at("Status").get<std::string>();
    c.StartedAt_ = get<std::string>(st, "StartedAt", "");
  }
  if (!c.name_.empty() && c.name_[0] == '/') c.name_.erase(0, 1);

  if (has_value(j, "Image")) c.base_image_ = j.at("Image").get<std::string>();
  if (has_value(j, "image_args")) c.image_args_ = j.at("image_args").get<std::vector<std::string>>();
  if (has_value(j, "image_runtype")) c.image_runtype_ = j.at("image_runtype").get<std::string>();
  if (has_value(j, "image_login")) c.image_login_ = j.at("image_login").get<std::string>();
  if (c.image_runtype_ == "args") c.SSHpubkey_.clear();
  strip_through_sha256(c.base_image_);

  if (env_read) {
    if (env_read->failed) std::rethrow_exception(env_read->failed);
    c.env_ = std::move(env_read->pairs);
  } else if (has_value(j, "env")) {
    read_env(j.at("env"), c, take_env);
  }

  if (j.contains("Config")) {
    const json& cfg = j.at("Config");
    // Docker's inspect object: the top-level "Image" is the image's Id, which
    // the image removal compares (references may differ for one image).
    c.image_id_ = c.base_image_;
    c.base_image_ = cfg.at("Image").get<std::string>();
    if (has_value(cfg, "Env")) {
      for (const auto& e : cfg.at("Env")) {
        const auto& text = e.get_ref<const std::string&>();
        auto eq = text.find('=');
        if (eq == std::string::npos)
          c.env_[text] = "";
        else
          c.env_[text.substr(0, eq)] = text.substr(eq + 1);
      }
    }
    if (cfg.contains("Labels")) {
      c.labels_.clear();
      if (!cfg.at("Labels").is_null())
        c.labels_ = cfg.at("Labels").get<std::map<std::string, std::string>>();
    }
    // Created from an id: the name it was asked for is the label the create
    // set (over any the image carries). Only then: the label of an instance
    // created by name is the image's, which its renter wrote.
    if (is_full_image_id(c.base_image_)) {
      auto it = c.labels_.find(kRequestedImageLabel);
      if (it != c.labels_.end() && is_image_reference(it->second)) c.base_image_ = it->second;
    }
  }

  if (j.contains("HostConfig")) {
    const json& hc = j.at("HostConfig");
    c.host_ports_.clear();
    int32_t lo = 65535, hi = 0;
    if (has_value(hc, "PortBindings")) {
      for (const auto& [port, bindings] : hc.at("PortBindings").items()) {
        if (bindings.is_null()) continue;  // exposed but not published
        auto list = bindings.get<std::vector<std::map<std::string, std::string>>>();
        if (list.empty()) continue;
        auto hp = list.front().find("HostPort");
        if (hp == list.front().end()) continue;
        int32_t p = leading_int(hp->second);
        lo = std::min(lo, p);
        hi = std::max(hi, p);
        c.host_ports_.insert(p);
      }
    }
    c.port_first_ = lo;
    c.port_last_ = hi;
  }

  c.storage_size_ = 0;
  if (has_value(j, "storage_size")) c.storage_size_ = j.at("storage_size").get<int32_t>();
  c.writeable_path_.clear();
  c.anon_volumes_.clear();
}

}  // namespace

void from_json(const json& j, Container& c) { read_container(j, c, false, nullptr); }

void read_container_apart(const json& j, Container& c, EnvRead* env) { read_container(j, c, true, env); }

void from_json(const json& j, sptr<Image>& p) {
  if (j.contains("Id")) p.id_ = j.at("Id").get<std::string>();
  strip_through_sha256(p.id_);
  auto img = std::make_shared<Image>();
  img->id_ = p.id_;
  p.ptr_ = img;
  if (j.contains("Size")) img->size_ = static_cast<double>(j.at("Size").get<uint64_t>());
  if (has_value(j, "RepoTags") && !j.at("RepoTags").empty()) {
    auto name = j.at("RepoTags").at(0).get<std::string>();
    static const std::string latest = ":latest";
    if (name.size() >= latest.size() && name.compare(name.size() - latest.size(), latest.size(), latest) == 0)
      name.erase(name.size() - latest.size());
    img->name_ = name;
  }
  if (has_value(j, "Config") && has_value(j.at("Config"), "ExposedPorts")) {
    for (const auto& [k, v] : j.at("Config").at("ExposedPorts").items()) {
      (void)v;
      auto slash = k.find('/');
      std::string num = k.substr(0, slash);
      int32_t port = num.empty() || !std::isdigit(static_cast<unsigned char>(num[0])) ? 0 : leading_int(num);
      std::string proto = slash == std::string::npos ? k : k.substr(slash + 1);
      img->exposed_ports_.emplace_back(port, proto);
    }
  }
}

bool accept_instance_name(const std::string& name) {
  if (is_instance_name(name)) return true;
  if (first_report("name", name)) get_deflog()->warn("rejected instance name {}", printable(name));
  return false;
}

bool accept_image_reference(const std::string& ref) {
  if (is_image_reference(ref)) return true;
  if (first_report("image", ref)) get_deflog()->warn("rejected image reference {}", printable(ref));
  return false;
}

namespace {

// The border of the list readers: a record is kept only with an instance name
// and, when it names one, a valid image reference.
bool kept_at_border(const Container& c) {
  if (!accept_instance_name(c.name_)) return false;
  return c.base_image_.empty() || accept_image_reference(c.base_image_);
}

std::vector<Container> read_container_list(const json& j, bool take_env) {
  if (!j.is_array())
    throw json::type_error::create(302, std::string("type must be array, but is ") + j.type_name(), &j);
  std::vector<Container> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    Container c;
    read_container(e, c, take_env, nullptr);
    if (!kept_at_border(c)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::vector<Container> keep_listed(std::vector<Container> read, std::exception_ptr failed) {
  std::vector<Container> out;
  out.reserve(read.size());
  for (auto& c : read)
    if (kept_at_border(c)) out.push_back(std::move(c));
  if (failed) std::rethrow_exception(failed);
  return out;
}

void from_json(const json& j, std::vector<Container>& list) { list = read_container_list(j, false); }

std::vector<Container> take_container_list(json&& j) {
  // `j` is the caller's own, given up: moving out of it is sound.
  return read_container_list(j, true);
}

void from_json(const json& j, std::vector<sptr<Image>>& list) {
  if (!j.is_array())
    throw json::type_error::create(302, std::string("type must be array, but is ") + j.type_name(), &j);
  std::vector<sptr<Image>> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    sptr<Image> p;
    from_json(e, p);
    if (!p.ptr_->name_.empty() && !accept_image_reference(p.ptr_->name_)) continue;
    out.push_back(std::move(p));
  }
  list = std::move(out);
}

}  // namespace tarn
