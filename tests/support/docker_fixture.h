// What tests make on the rig's docker engine, and its removal: every test
// names its instances "C.<n>" with numbers of its own and removes them (and
// the images it made) whatever way it ends, so tests run in parallel and
// again on one engine.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "instances/docker_query.h"

namespace rig {

// Containers and images of one test, removed with their anonymous volumes
// when the guard goes, whether the test made them or stopped before.
class DockerGuard {
 public:
  DockerGuard() = default;
  ~DockerGuard();
  DockerGuard(const DockerGuard&) = delete;
  DockerGuard& operator=(const DockerGuard&) = delete;

  // A fresh "C.<n>" name, removed at the end.
  std::string instance_name();
  // Another container name the test uses, removed at the end.
  void container(const std::string& name);
  // An image reference the test makes, removed at the end.
  void image(const std::string& ref);

 private:
  std::vector<std::string> containers_, images_;
};

// A container of `image` that sleeps, under a fresh "C.<n>" name, started
// with the docker run options `options`; removed when the object goes.
class SleepingInstance {
 public:
  explicit SleepingInstance(const std::string& image, const std::string& options = "");

  // Docker's state of it ("running", "exited", ...), "" when it is gone.
  std::string status() const;

  DockerGuard guard;
  const std::string name;
};

// `run` with docker's instance listing ("docker container ls") cut to the
// lines of the instances named in `names`: the code under test takes no other
// test's instances for its own.
tarn::ArgvRunner own_instances(std::shared_ptr<const std::set<std::string>> names, tarn::ArgvRunner run);

// Runs an argument vector without a shell; its exit status (128 + signal when
// a signal ended it), standard output in *out when given.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

// Docker's text for the time `ago` seconds before now, in UTC with
// nanoseconds ("2024-05-01T10:00:00.123456789Z").
std::string docker_time_ago(long ago);

}  // namespace rig
