// The docker client configuration of one creation attempt, and the registry
// login it holds.
//
// Each attempt gets a private directory configs/<Name>-<pid>-<8 hex> under the
// working directory (mode 0700; docker writes config.json 0600 in it), so two
// attempts never share credentials and a killed attempt's directory is removed
// by the next context of that instance. The registry password reaches docker
// only on its standard input: never a command line, a log line or a file
// outside that directory. Every docker command of the attempt is built with
// docker_args, which puts config() right after "docker".
//
// Runs in the forked creation child; one object per attempt, on its stack.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "instances/records.h"

namespace tarn {

// The fixed separator between the password and the remaining login arguments
// in the two-part form of image_login.
inline const std::string LOGIN_SEPARATOR =
    "31415926535897932384626433832795028841971693993751058209749445923078164062862089";

// What image_login asks for, checked. `code` is 0 when a login is to be run,
// -1 when there is nothing to log in to, else the refusal code:
//   203 not five words, or a registry of one character or none (one part),
//   204 first word not "-u", 205 bad user, 206 third word not "-p",
//   207 bad password, 208 bad registry,
//   209 the arguments after the separator hold anything but one user
//       ("-u U", "--username U", "--username=U") and at most one registry.
struct LoginRequest {
  int code = -1;
  std::string user;
  std::string password;
  std::string registry;  // empty: docker's default registry
};
LoginRequest parse_image_login(const std::string& image_login);

class DockerContext {
 public:
  using stream_t = std::function<bool(const std::string&, double)>;

  // Makes the directory and logs in when image_login asks for it. Throws
  // std::runtime_error("docker login failed!") when the login is refused or
  // fails, and when the directory cannot be made while a login is due.
  DockerContext(const Container& c, stream_t stream);
  // Takes over the directory; `other` no longer cleans up.
  DockerContext(DockerContext&& other) noexcept;
  // Removes the directory; logs out first (waiting at most 30 s) unless the
  // login left its credentials only in the directory's config.json (see
  // credentials_in_file_only). Never throws.
  ~DockerContext();
  DockerContext(const DockerContext&) = delete;
  DockerContext& operator=(const DockerContext&) = delete;
  DockerContext& operator=(DockerContext&&) = delete;

  // "--config=" + the directory, or "" when there is none.
  std::string config() const;
  // The directory, "" when there is none.
  const std::string& dir() const { return dir_; }
  // "docker", config() when set, then `args`: the argument vector of one
  // docker command of this attempt.
  std::vector<std::string> docker_args(const std::vector<std::string>& args) const;

  Container c_;
  bool has_config = false;

 private:
  std::string dir_;
  void logout_() const;

  bool logged_in_ = false;
  bool own_file_only_ = false;  // the login is in dir_/config.json and nowhere else
  std::string registry_;        // of the login, for the logout
};

// True when DIR/config.json reads as a docker client configuration that
// names no credential store or helper: a login made with it wrote its
// credentials into that file alone. False when the file is missing or
// unreadable.
bool credentials_in_file_only(const std::string& dir);

// Logs in to the registry that c's image_login names, in ctx's directory:
// "docker --config=DIR login --username USER --password-stdin [REGISTRY]",
// the password on standard input, bounded to 60 s. True when there is nothing
// to log in to or the login succeeded; false for a refused text (the code is
// logged, docker is not run), a context without a directory, or a failed
// login (docker's last error line is logged).
bool docker_login(const DockerContext& ctx, const Container& c, DockerContext::stream_t& stream);

// Names of the derived image (create/docker_build.cpp): the reference in
// lower case with ":" and "@" as "_"; that + "/" + "jupyter", "ssh" or "args"
// by run type; and the Dockerfile line that points apt at the mirror named in
// apt-select-out ("" when it names none, or not a plain http(s) address).
std::string build_base_name(const std::string& ref);
std::string build_tag(const Container& c);
std::string apt_mirror_line(const std::string& name, const std::string& mirror_file_text);

// How long the setup-layer build may take: the configuration's
// "build_timeout" in seconds (1 to 99999), else 1800 s.
std::chrono::seconds build_limit(const std::map<std::string, std::string>& conf);

// At most 512 characters, each a letter, a digit or one of "/:@-._"; the
// empty text passes. Reference syntax is checked by is_image_reference.
bool is_valid_image(const std::string& s);

}  // namespace tarn
