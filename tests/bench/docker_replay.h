// Docker replayed for the benchmarks from inspect output captured on the
// rig (tests/instances/data/bench/capture.sh: 100 instances in mixed states):
// any number of instances, each copy of the captured ones with an id and a
// name of its own, answered as the client answers the container listing and
// "docker inspect" of containers and images.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "instances/OstridList.h"
#include "tests/support/fake_docker.h"

namespace tarn::bench {

inline json load(const std::string& file) { return testing::data_json("bench/" + file); }

inline std::string strip(const std::string& s) { return s.rfind("sha256:", 0) == 0 ? s.substr(7) : s; }

// n instances from the captured 100, each copy with ids and names of its own.
inline std::vector<json> instances(size_t n) {
  static const json captured = load("containers_100.json");
  std::vector<json> out;
  for (size_t i = 0; i < n; ++i) {
    json o = captured.at(i % captured.size());
    char id[65];
    std::snprintf(id, sizeof id, "%012zx%052zx", 0xb000 + i, i);
    o["Id"] = id;
    o["Name"] = "/C." + std::to_string(500001 + i);
    out.push_back(std::move(o));
  }
  return out;
}

// Docker replayed: the listing and inspect of containers and images, each
// object answered with its compact text as docker would send it.
struct Replay {
  std::string listing;
  std::map<std::string, std::string> by_short_id;  // 12 hex digits -> object text

  explicit Replay(const std::vector<json>& containers) {
    for (const auto& c : containers) {
      std::string id = c["Id"].get<std::string>();
      listing += id.substr(0, 12) + " " + c["Name"].get<std::string>().substr(1) + "\n";
      by_short_id[id.substr(0, 12)] = c.dump();
    }
    for (const auto& im : load("images.json")) by_short_id[strip(im["Id"].get<std::string>()).substr(0, 12)] = im.dump();
  }

  ArgvRunner runner() {
    return [this](const std::vector<std::string>& a) {
      ExecOut r;
      r.status = 0;
      if (a.size() > 1 && a[1] == "container") {
        r.out = listing;
      } else if (a.size() > 2 && a[1] == "inspect") {
        r.out = "[";
        for (size_t i = 3; i < a.size(); ++i) {
          auto it = by_short_id.find(strip(a[i]).substr(0, 12));
          if (it == by_short_id.end()) {
            r.status = 1;
            r.err += "Error: No such object: " + a[i] + "\n";
            continue;
          }
          if (r.out.size() > 1) r.out += ",";
          r.out += it->second;
        }
        r.out += "]\n";
      } else {
        r.status = 127;
      }
      return r;
    };
  }
};

}  // namespace tarn::bench
