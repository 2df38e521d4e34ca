#include "tests/support/fake_docker.h"

#include <algorithm>

#include "tests/support/scratch.h"

namespace tarn::testing {

namespace {

const char kNoEngine[] = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n";

std::string strip_sha256(const std::string& s) { return s.rfind("sha256:", 0) == 0 ? s.substr(7) : s; }

// Docker finds an object by a prefix of its id or by its name.
bool matches(const json& o, const std::string& id) {
  return strip_sha256(o["Id"].get<std::string>()).rfind(strip_sha256(id), 0) == 0 ||
         (o.contains("Name") && o["Name"] == "/" + id);
}

}  // namespace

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
  if (a.size() >= 3 && a[0] == "docker" && a[1] == "inspect" && a[2] == "--") {
    bool cut_off = inspect_fails;
    for (size_t i = 3; i < a.size(); ++i) cut_off = cut_off || unanswerable.count(a[i]);
    if (cut_off) {
      r.status = 1;
      r.out = "[]\n";
      r.err = kNoEngine;
      return r;
    }
    json found = json::array();
    r.status = 0;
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
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [](const auto& a) { return a.size() > 1 && a[1] == "inspect"; }));
}

}  // namespace tarn::testing
