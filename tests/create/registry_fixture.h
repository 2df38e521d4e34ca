// A private registry of one test suite: docker-registry on a free loopback
// port with an htpasswd file of its own, so logins can use passwords full of
// shell metacharacters whatever the rig's registry uses.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace creat_test {

class PrivateRegistry {
 public:
  // (user, password) accounts; starts the registry and waits until it asks
  // for a login. ok() is false when it did not come up.
  explicit PrivateRegistry(const std::vector<std::pair<std::string, std::string>>& accounts);
  ~PrivateRegistry();
  PrivateRegistry(const PrivateRegistry&) = delete;
  PrivateRegistry& operator=(const PrivateRegistry&) = delete;

  bool ok() const { return ok_; }
  // "127.0.0.1:PORT"
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace creat_test
