/*
 * Imitates the docker client in memory. run() records every argument vector in `calls`, then
 * chooses its answer by the vector's shape: the container listing, "inspect --format" of one
 * object, plain inspect of several, "images -q", "sudo ctr", or 127 for anything else. The flags
 * and name sets a test fills in choose the failure answers. fields_of reduces a captured inspect
 * object to the fields the daemon's template yields. runner() captures `this`, so the FakeDocker
 * must outlive every runner it returns.
 */
#include "tests/support/fake_docker.h"

#include <algorithm>

#include "tests/support/scratch.h"

namespace tarn::testing {

namespace {

const char kNoEngine[] = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n";

// rfind at position 0 is a prefix test.
std::string strip_sha256(const std::string& s) { return s.rfind("sha256:", 0) == 0 ? s.substr(7) : s; }

// Docker finds an object by a prefix of its id or by its name.
bool matches(const json& o, const std::string& id) {
  // The id is matched as a prefix of the object's Id, with "sha256:" stripped from both, or as the
  // object's Name without its leading slash. For example, "abc" matches the Id "sha256:abcdef..."
  // and the name "/abc".
  return strip_sha256(o["Id"].get<std::string>()).rfind(strip_sha256(id), 0) == 0 ||
         (o.contains("Name") && o["Name"] == "/" + id);
}

// The bounded runner ends a program whose output passes the inspection's
// bound and keeps what came before.
ExecOut cut(ExecOut r) {
  // Longer output is cut to the bound plus one byte. That one extra byte shows the bound was
  // passed, alongside status -1 and too_large.
  if (r.out.size() <= kInspectRunBytes) return r;
  r.out.resize(kInspectRunBytes + 1);
  r.status = -1;
  r.too_large = true;
  return r;
}

// Gives null instead of throwing when the value is not an object or lacks the key, so chained
// calls over absent parts stay null.
json member(const json& o, const char* key) { return o.is_object() && o.contains(key) ? o.at(key) : json(); }

// The labels the daemon reads, of a daemon label's length.
json read_labels(const json& labels) {
  json out = json::object();
  if (!labels.is_object()) return out;
  // A label is kept only if it is a daemon label or the requested-image label, has a string value,
  // and that value is at most kMaxDaemonLabelValue long. All other labels are dropped.
  for (const auto& [k, v] : labels.items())
    if ((is_daemon_label(k) || k == kRequestedImageLabel) && v.is_string() &&
        v.get_ref<const std::string&>().size() <= kMaxDaemonLabelValue)
      out[k] = v;
  return out;
}

}  // namespace

json FakeDocker::fields_of(const json& o, bool container) {
  const json config = member(o, "Config");
  // For an image, the Config field is null when the source object has no Config.
  if (!container) {
    json out = {{"Id", member(o, "Id")},          {"RepoTags", member(o, "RepoTags")}, {"RepoDigests", member(o, "RepoDigests")},
                {"Created", member(o, "Created")}, {"Size", member(o, "Size")},         {"Architecture", member(o, "Architecture")},
                {"Os", member(o, "Os")}};
    out["Config"] = config.is_null() ? json()
                                     : json{{"ExposedPorts", member(config, "ExposedPorts")},
                                            {"Labels", read_labels(member(config, "Labels"))}};
    return out;
  }
  json env = json::array();
  // An Env entry is kept only if its name is in kListedEnvNames, either bare or as "NAME=...".
  // "PATH=/bin" survives only when PATH is listed.
  for (const auto& e : member(config, "Env").is_array() ? member(config, "Env") : json::array()) {
    const std::string text = e.get<std::string>();
    for (auto name : kListedEnvNames)
      if (text == name || text.rfind(std::string(name) + "=", 0) == 0) env.push_back(text);
  }
  const json state = member(o, "State"), host = member(o, "HostConfig");
  return {{"Id", member(o, "Id")},
          {"Created", member(o, "Created")},
          {"Name", member(o, "Name")},
          {"Image", member(o, "Image")},
          {"State", {{"Status", member(state, "Status")}, {"StartedAt", member(state, "StartedAt")}}},
          {"Config",
           {{"Image", member(config, "Image")}, {"Env", env}, {"Labels", read_labels(member(config, "Labels"))}}},
          {"HostConfig",
           {{"PortBindings", member(host, "PortBindings")},
            {"StorageOpt", member(host, "StorageOpt")},
            {"Binds", member(host, "Binds")},
            {"Mounts", member(host, "Mounts")}}},
          {"NetworkSettings", {{"Ports", member(member(o, "NetworkSettings"), "Ports")}}},
          {"GraphDriver", member(o, "GraphDriver")},
          {"Mounts", member(o, "Mounts")}};
}

std::string data_text(const std::string& file) {
  return rig::read_file(std::string(OSTRID_SOURCE_DIR) + "/tests/instances/data/" + file);
}

json data_json(const std::string& file) { return json::parse(data_text(file)); }

ArgvRunner FakeDocker::runner() {
  return [this](const std::vector<std::string>& a) { return run(a); };
}

ExecOut FakeDocker::run(const std::vector<std::string>& a) {
  calls.push_back(a);
  ExecOut r;
  // Each listing line is the first 12 characters of the container's Id and its name without the
  // slash, followed by extra_lines exactly as given.
  if (a.size() >= 2 && a[0] == "docker" && a[1] == "container") {
    if (ls_fails) {
      r.status = 1;
      r.err = kNoEngine;
      return r;
    }
    for (const auto& c : containers)
      r.out += c["Id"].get<std::string>().substr(0, 12) + " " + c["Name"].get<std::string>().substr(1) + "\n";
    for (const auto& l : extra_lines) r.out += l + "\n";
    r.status = 0;
    return r;
  }
  // The shape is exactly "docker inspect --format <template> -- <id>". The template is not read;
  // fields_of stands in for it.
  if (a.size() == 6 && a[0] == "docker" && a[1] == "inspect" && a[2] == "--format" && a[4] == "--") {
    const std::string& id = a[5];
    // The failure answer is status 1 with a single empty line on stdout.
    if (inspect_fails || unanswerable.count(id)) {
      r.status = 1;
      r.out = "\n";
      r.err = kNoEngine;
      return r;
    }
    if (slow.count(id)) {
      // 124 is the answer for an inspect that outlives its bound.
      r.status = 124;
      return r;
    }
    for (const auto& c : containers)
      if (matches(c, id) && !vanished.count(c["Name"].get<std::string>().substr(1))) {
        r.status = 0;
        r.out = fields_of(c, true).dump() + "\n";
        return cut(r);
      }
    for (const auto& im : images)
      if (matches(im, id)) {
        r.status = 0;
        r.out = fields_of(im, false).dump() + "\n";
        return cut(r);
      }
    r.status = 1;
    r.out = "\n";
    r.err = "Error: No such object: " + id + "\n";
    return r;
  }
  if (a.size() >= 3 && a[0] == "docker" && a[1] == "inspect" && a[2] == "--") {
    // A slow name anywhere makes the whole run 124. That check comes before the unanswerable one,
    // which answers "[]" with status 1.
    bool cut_off = inspect_fails, late = false;
    for (size_t i = 3; i < a.size(); ++i) {
      cut_off = cut_off || unanswerable.count(a[i]);
      late = late || slow.count(a[i]);
    }
    if (late) {
      r.status = 124;
      return r;
    }
    if (cut_off) {
      r.status = 1;
      r.out = "[]\n";
      r.err = kNoEngine;
      return r;
    }
    json found = json::array();
    r.status = 0;
    // Each id is looked up among containers first, then images. A missing id sets status 1 and
    // adds an error line, but found objects are still printed: ids a (found) and b (missing) give
    // an array of one, status 1 and one error line.
    for (size_t i = 3; i < a.size(); ++i) {
      const json* hit = nullptr;
      for (const auto& c : containers)
        if (!hit && matches(c, a[i]) && !vanished.count(c["Name"].get<std::string>().substr(1))) hit = &c;
      for (const auto& im : images)
        if (!hit && matches(im, a[i])) hit = &im;
      if (hit) {
        found.push_back(*hit);
      } else {
        r.status = 1;
        r.err += "Error: No such object: " + a[i] + "\n";
      }
    }
    r.out = found.dump(4) + "\n";
    return cut(r);
  }
  if (a.size() >= 3 && a[0] == "docker" && a[1] == "images" && a[2] == "-q") {
    if (ls_fails) {
      r.status = 1;
      r.err = kNoEngine;
      return r;
    }
    r.status = 0;
    // Ids are printed 12 characters long, with "sha256:" stripped.
    for (const auto& im : images) r.out += strip_sha256(im["Id"].get<std::string>()).substr(0, 12) + "\n";
    return r;
  }
  if (a.size() >= 2 && a[0] == "sudo" && a[1] == "ctr") {
    r.status = 0;
    r.out = ctr_output;
    return r;
  }
  r.status = 127;
  r.err = "unexpected command";
  return r;
}

size_t FakeDocker::inspect_runs() const {
  // This counts both inspect forms, since it only checks that the second word is "inspect".
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [](const auto& a) { return a.size() > 1 && a[1] == "inspect"; }));
}

}  // namespace tarn::testing
