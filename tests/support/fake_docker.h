// Docker in memory for the instance-list tests: it answers the container
// and image listings, "docker inspect" of containers and images the way the real client
// does (found objects on standard output, a complaint per missing one on
// standard error, output past the inspection's bound cut off there) and
// "sudo ctr", from inspect objects captured on the rig
// (tests/instances/data) that a test may change first.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "instances/OstridList.h"

namespace tarn::testing {

// The text and the JSON of a file under tests/instances/data.
std::string data_text(const std::string& file);
json data_json(const std::string& file);

struct FakeDocker {
  std::vector<json> containers;          // inspect objects, in listing order
  std::vector<json> images;
  std::vector<std::string> extra_lines;  // listing lines of containers never inspected
  std::set<std::string> vanished;        // names listed but gone at inspection
  std::set<std::string> unanswerable;    // an inspect that names one of these finds no engine
  std::set<std::string> slow;            // an inspect that names one of these outlives its bound
  bool ls_fails = false;
  bool inspect_fails = false;
  std::string ctr_output;
  std::vector<std::vector<std::string>> calls;

  // Answers "docker inspect --format" as docker does with the daemon's
  // template of the fields it reads (inspect_fields_argv); the rig tests
  // hold the template itself to docker's answer.
  static json fields_of(const json& object, bool container);

  ArgvRunner runner();
  ExecOut run(const std::vector<std::string>& argv);
  size_t inspect_runs() const;
};

}  // namespace tarn::testing
