/*
 * Turns an instance's image_login text into a checked login request and holds one attempt's
 * private docker client configuration around it. The constructor makes the attempt directory and
 * runs docker_login with the password on standard input. It then notes whether the credentials
 * live only in that directory's config.json. Later commands of the attempt are built with
 * docker_args, and the destructor logs out when a credential store may hold the login, then
 * removes the directory. Two text forms are accepted: five blank-separated words, or a password
 * and the remaining arguments on either side of LOGIN_SEPARATOR.
 */
#include "create/DockerContext.h"

#include <cctype>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/private_files.h"
#include "foundation/strutil.h"
#include "foundation/redact.h"
#include "foundation/run_streamed.h"

namespace tarn {

namespace {

constexpr auto kLoginLimit = std::chrono::seconds(60);
constexpr auto kLogoutLimit = std::chrono::seconds(30);

const std::string kUserChars =
    "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:@-.,_$";
const std::string kPasswordChars =
    "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ~!@#$%^&*()_-+={[}]|:;<,>.?";
const std::string kImageChars = "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ/:@-._";

// The length bound and the character set together; the empty text passes, so callers that need a
// value test for it, as valid_user does.
bool in_set(const std::string& s, size_t max, const std::string& set) {
  return s.size() <= max && s.find_first_not_of(set) == std::string::npos;
}

bool valid_user(const std::string& s) { return !s.empty() && in_set(s, 256, kUserChars); }

// The words of the arguments after the separator, split at blanks the way a
// shell would split plain words; a word wrapped in single quotes loses them.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += ch;
      in_word = true;
    }
  }
  if (in_word) words.push_back(cur);
  for (auto& w : words)
    if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'') w = w.substr(1, w.size() - 2);
  return words;
}

LoginRequest one_part(const std::string& text) {
  LoginRequest r;
  auto w = split(text, ' ');
  // The first failed check, in word order, sets the code: "-u bob -p pw r" has five words but a
  // one-character registry, so it gets 203.
  if (w.size() != 5 || w[4].size() <= 1) r.code = 203;
  else if (w[0] != "-u") r.code = 204;
  else if (!in_set(w[1], 256, kUserChars)) r.code = 205;
  else if (w[2] != "-p") r.code = 206;
  else if (!in_set(w[3], 4096, kPasswordChars)) r.code = 207;
  else if (!is_valid_image(w[4])) r.code = 208;
  else {
    r.code = 0;
    r.user = w[1];
    r.password = w[3];
    r.registry = w[4];
  }
  return r;
}

LoginRequest two_parts(const std::string& password, const std::string& rest) {
  LoginRequest r;
  // Every refusal of this form is 209, whichever rule failed.
  r.code = 209;
  auto w = words_of(rest);
  std::string user;
  std::vector<std::string> registries;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "-u" || w[i] == "--username") {
      // A missing value or a second user flag ends the parse.
      if (i + 1 >= w.size() || !user.empty()) return r;
      user = w[++i];
      if (!valid_user(user)) return r;
    } else if (w[i].rfind("--username=", 0) == 0) {
      if (!user.empty()) return r;
      // 11 is the length of "--username=".
      user = w[i].substr(11);
      if (!valid_user(user)) return r;
    } else if (!w[i].empty() && w[i][0] == '-') {
      return r;
    } else {
      registries.push_back(w[i]);
    }
  }
  if (user.empty() || registries.size() > 1) return r;
  // A registry given here must meet the same length and character rules as the five-word form's.
  if (!registries.empty() && (registries[0].size() <= 1 || !is_valid_image(registries[0]))) return r;
  r.code = 0;
  r.user = user;
  r.password = password;
  if (!registries.empty()) r.registry = registries[0];
  return r;
}

}  // namespace

bool is_valid_image(const std::string& s) { return in_set(s, 512, kImageChars); }

LoginRequest parse_image_login(const std::string& image_login) {
  // Texts under 5 characters, and texts that split into three or more parts, return the default
  // code -1: no login, rather than a refusal.
  if (image_login.size() < 5) return {};
  auto parts = split(image_login, LOGIN_SEPARATOR);
  if (parts.size() == 1) return one_part(parts[0]);
  if (parts.size() == 2) return two_parts(parts[0], parts[1]);
  return {};
}

bool docker_login(const DockerContext& ctx, const Container& c, DockerContext::stream_t& stream) {
  auto log = get_deflog();
  LoginRequest req = parse_image_login(c.image_login_);
  if (req.code == -1) {
    log->info("{}: No login, nothing to be done.", c.name_);
    return true;
  }
  log->info("{}: Attempting login. ", c.name_);
  // The password is registered before the code check, so a refused request's password is
  // registered too.
  if (!req.password.empty()) add_log_secret(req.password);
  if (req.code != 0) {
    log->warn("{} docker_login() image_login invalid {}!", c.name_, req.code);
    return false;
  }
  if (!ctx.has_config) {
    // Never fall back to the host's own docker configuration.
    log->error("{} docker_login(): no private configuration directory", c.name_);
    return false;
  }
  log->info("{} docker_login()", c.name_);
  std::vector<std::string> args = {"login", "--username", req.user, "--password-stdin"};
  if (!req.registry.empty()) args.push_back(req.registry);
  // The password goes to docker's standard input, matching --password-stdin, and the run is
  // bounded by kLoginLimit.
  StreamedRun run = run_streamed(ctx.docker_args(args), req.password, stream, kLoginLimit);
  log->info("{} docker_login() image_login done", c.name_);
  if (run.status != 0 && !run.last_stderr.empty())
    log->error("docker_login() error: {}", redact(run.last_stderr));
  return run.status == 0;
}

DockerContext::DockerContext(const Container& c, stream_t stream) : c_(c) {
  LoginRequest req = parse_image_login(c.image_login_);
  // A rejected name gets no directory; when no login is due, the context still works, and
  // docker_args then gives plain docker commands.
  if (is_instance_name(c.name_)) {
    if (auto d = make_attempt_dir("configs", c.name_)) {
      dir_ = *d;
      has_config = true;
    }
  } else {
    get_deflog()->warn("rejected instance name {}", c.name_);
  }
  if (!has_config && req.code != -1) {
    get_deflog()->error("{} docker context: cannot make a private configuration directory", c.name_);
    throw std::runtime_error("docker login failed!");
  }
  if (!has_config) return;
  // The destructor does not run when the constructor throws, so the directory is removed here
  // before throwing.
  if (!docker_login(*this, c, stream)) {
    remove_tree(dir_);
    has_config = false;
    throw std::runtime_error("docker login failed!");
  }
  // docker_login also returns true for code -1; only a real login is recorded for the logout.
  if (req.code == 0) {
    logged_in_ = true;
    registry_ = req.registry;
    own_file_only_ = credentials_in_file_only(dir_);
  }
}

// The moved-from object's has_config and logged_in_ are cleared, so its destructor returns at once
// and neither logs out nor removes the directory.
DockerContext::DockerContext(DockerContext&& other) noexcept
    : c_(other.c_),
      has_config(other.has_config),
      dir_(std::move(other.dir_)),
      logged_in_(other.logged_in_),
      own_file_only_(other.own_file_only_),
      registry_(std::move(other.registry_)) {
  other.has_config = false;
  other.logged_in_ = false;
  other.dir_.clear();
}

void DockerContext::logout_() const {
  try {
    get_deflog()->info("!{} docker_logout: {} ", c_.name_, registry_);
    std::vector<std::string> args = {"logout"};
    if (!registry_.empty()) args.push_back(registry_);
    // No input and an empty stream; the result is not looked at, and any exception is swallowed
    // because this runs from the destructor.
    run_streamed(docker_args(args), "", {}, kLogoutLimit);
  } catch (...) {
  }
}

DockerContext::~DockerContext() {
  if (!has_config) return;
  // A login kept in the directory's own config.json leaves with the
  // directory; one a credential helper holds outside it needs the logout.
  if (logged_in_ && !own_file_only_) logout_();
  try {
    if (!remove_tree(dir_)) {
      get_deflog()->warn("{} docker context: could not remove {}", c_.name_, dir_);
      // A directory left behind still holds the credentials in its config.json, so the logout runs
      // after all.
      if (logged_in_ && own_file_only_) logout_();
    }
  } catch (...) {
  }
}

bool credentials_in_file_only(const std::string& dir) {
  if (dir.empty()) return false;
  auto j = nlohmann::json::parse(::file_to_string(dir + "/config.json"), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  // An empty credsStore string or an empty credHelpers object counts as none: {"credsStore":""}
  // still gives true, while {"credsStore":"x"} gives false.
  if (auto it = j.find("credsStore"); it != j.end() && !(it->is_string() && it->get<std::string>().empty()))
    return false;
  if (auto it = j.find("credHelpers"); it != j.end() && !(it->is_object() && it->empty())) return false;
  return true;
}

std::string DockerContext::config() const { return has_config ? "--config=" + dir_ : std::string(); }

std::vector<std::string> DockerContext::docker_args(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"docker"};
  if (has_config) argv.push_back(config());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace tarn
