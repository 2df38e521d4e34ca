/*
 * Tests the login-text parser, the image-name check, the credential-file probe and the
 * DockerContext lifecycle. The table tests run on their own. The DockerContextRig tests start one
 * PrivateRegistry per suite, with two users whose passwords carry shell syntax, and work in a
 * temporary directory where each context makes its own folder under "configs". Each rig test
 * builds a context from a Container made by instance(), checks the folder, config.json and the
 * captured log while it lives, then checks that the folder is gone once it is destroyed. A
 * CmdlineSampler watches /proc during logins, so a password on any command line fails the test.
 */
#include "create/DockerContext.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fileutil.h"
#include "foundation/private_files.h"
#include "tests/create/registry_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tarn::LOGIN_SEPARATOR;

// ---------------------------------------------------------------- login text

struct LoginCase {
  // Label passed to SCOPED_TRACE so a failing row names itself.
  const char* what;
  std::string text;
  // Expected result code: 0 means accepted, -1 means not a login at all, and 203 to 209 each name
  // one refused check.
  int code;
  std::string user, password, registry;
};

// The one-part form is "-u USER -p PASSWORD REGISTRY" split on single blanks, so extra words, a
// double blank or a one-character registry give 203. The two-part form is password,
// LOGIN_SEPARATOR, then user and registry options, and anything beyond one user and at most one
// registry gives 209. Text that is empty, too short or holds the separator twice gives -1.
TEST(ParseImageLogin, TableOfFormsAndRefusals) {
  // Marks the password length limit: 4096 characters are accepted in the one-part form, and 4097
  // give 207.
  const std::string p4096(4096, 'a');
  const LoginCase cases[] = {
      {"empty", "", -1, "", "", ""},
      {"four chars", "-u a", -1, "", "", ""},
      {"one part", "-u bob -p pw$(x);|&! reg.example:5000", 0, "bob", "pw$(x);|&!", "reg.example:5000"},
      {"one part 4096 password", "-u bob -p " + p4096 + " reg", 0, "bob", p4096, "reg"},
      {"six words", "-u bob -p pw reg extra", 203, "", "", ""},
      {"one-char registry", "-u bob -p pw r", 203, "", "", ""},
      {"double blank", "-u  bob -p pw reg", 203, "", "", ""},
      {"first word", "-x bob -p pw reg", 204, "", "", ""},
      {"bad user", "-u b'ob -p pw reg", 205, "", "", ""},
      {"long user", "-u " + std::string(257, 'u') + " -p pw reg", 205, "", "", ""},
      {"third word", "-u bob -x pw reg", 206, "", "", ""},
      {"quote in password", "-u bob -p pw'x reg", 207, "", "", ""},
      {"password too long", "-u bob -p " + p4096 + "a reg", 207, "", "", ""},
      {"backquote in password", "-u bob -p pw`id` reg", 207, "", "", ""},
      {"bad registry", "-u bob -p pw reg;x", 208, "", "", ""},
      {"two parts -u", "any thing ' \" $(x)" + LOGIN_SEPARATOR + "-u bob reg:5000", 0, "bob",
       "any thing ' \" $(x)", "reg:5000"},
      {"two parts --username", "pw" + LOGIN_SEPARATOR + "--username bob 'reg:5000'", 0, "bob", "pw", "reg:5000"},
      {"two parts --username=", "pw" + LOGIN_SEPARATOR + " --username=bob  reg:5000 ", 0, "bob", "pw", "reg:5000"},
      {"two parts quoted user", "pw" + LOGIN_SEPARATOR + "-u 'bob' reg", 0, "bob", "pw", "reg"},
      {"two parts default registry", "pw" + LOGIN_SEPARATOR + "-u bob", 0, "bob", "pw", ""},
      {"two parts shell", "pw" + LOGIN_SEPARATOR + "-u bob reg; touch X", 209, "", "", ""},
      {"two parts subst", "pw" + LOGIN_SEPARATOR + "-u bob $(touch X)", 209, "", "", ""},
      {"two parts other option", "pw" + LOGIN_SEPARATOR + "-u bob --password x reg", 209, "", "", ""},
      {"two parts no user", "pw" + LOGIN_SEPARATOR + "reg", 209, "", "", ""},
      {"two parts two users", "pw" + LOGIN_SEPARATOR + "-u a --username b reg", 209, "", "", ""},
      {"two parts two registries", "pw" + LOGIN_SEPARATOR + "-u a reg1 reg2", 209, "", "", ""},
      {"two parts -u last", "pw" + LOGIN_SEPARATOR + "reg -u", 209, "", "", ""},
      {"separator twice", "pw" + LOGIN_SEPARATOR + "-u a" + LOGIN_SEPARATOR + "reg", -1, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = tarn::parse_image_login(c.text);
    EXPECT_EQ(r.code, c.code);
    // Refused rows list empty fields, so the parsed fields are compared only for accepted rows.
    if (c.code == 0) {
      EXPECT_EQ(r.user, c.user);
      EXPECT_EQ(r.password, c.password);
      EXPECT_EQ(r.registry, c.registry);
    }
  }
}

// The empty name passes, 512 characters is the longest accepted, and blanks, quotes, backslash,
// newline and shell characters are each refused.
TEST(IsValidImage, CharacterSetAndLength) {
  EXPECT_TRUE(tarn::is_valid_image(""));
  EXPECT_TRUE(tarn::is_valid_image("127.0.0.1:5000/a/b_c-d.e:tag@sha256:0f"));
  EXPECT_TRUE(tarn::is_valid_image(std::string(512, 'a')));
  EXPECT_FALSE(tarn::is_valid_image(std::string(513, 'a')));
  for (const char* bad : {"a b", "a'b", "a;b", "a$b", "a`b", "a\\b", "a\nb", "a|b", "a\"b"})
    EXPECT_FALSE(tarn::is_valid_image(bad)) << bad;
}

// ---------------------------------------------------------------- real login

const std::string kUser1 = "creat-one";
// If any shell expands this password, ${IFS} becomes a blank and creates SHELL_RAN in the working
// directory; the tests check that no such file appears.
const std::string kPass1 = "Aa1$(touch${IFS}SHELL_RAN);|&!{x}";
const std::string kUser2 = "creat-two";
// Blanks, both quote kinds, backquote and a trailing backslash keep this password out of the
// one-part form (quotes give 207), so it is only used after LOGIN_SEPARATOR.
const std::string kPass2 = "two words 'q' \"dq\" `touch SHELL_RAN` $(touch SHELL_RAN) ;|&! \\";

class DockerContextRig : public ::testing::Test {
 protected:
  // The registry starts once for the whole suite, and only when a rig exists; SetUp then asserts
  // it came up.
  static void SetUpTestSuite() {
    if (!rig::available()) return;
    registry_ = std::make_unique<creat_test::PrivateRegistry>(
        std::vector<std::pair<std::string, std::string>>{{kUser1, kPass1}, {kUser2, kPass2}});
  }
  static void TearDownTestSuite() { registry_.reset(); }
  // Returns early without a rig; each test body also begins with REQUIRE_RIG().
  void SetUp() override {
    if (!rig::available()) return;
    ASSERT_TRUE(registry_ && registry_->ok()) << "private registry did not start";
    ASSERT_TRUE(cwd_.ok());
  }

  // A fresh instance number per call, so attempt folders of different tests never share a name
  // prefix.
  static tarn::Container instance(const std::string& login) {
    tarn::Container c;
    c.name_ = "C." + std::to_string(rig::unique_instance_number());
    c.image_login_ = login;
    return c;
  }
  // Lists the entries under "configs", skipping dot entries; an empty result proves no attempt
  // folder was left. A missing "configs" also gives an empty list.
  std::vector<std::string> config_dirs() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir("configs")) {
      while (auto* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
  static std::unique_ptr<creat_test::PrivateRegistry> registry_;
  // The tests use relative paths such as "configs" and "SHELL_RAN", which are checked inside this
  // temporary directory.
  rig::InTempDir cwd_{"docker-context"};
  std::vector<std::string> streamed_;
  // Keeps every streamed string and ignores the number; returning true lets streaming go on. One
  // test later looks for "Login Succeeded" in the collected text.
  tarn::DockerContext::stream_t stream_ = [this](const std::string& s, double) {
    streamed_.push_back(s);
    return true;
  };
};
std::unique_ptr<creat_test::PrivateRegistry> DockerContextRig::registry_;

// Reads every process's command line while it lives, keeping those that hold
// one of the needles.
class CmdlineSampler {
 public:
  // The thread keeps rereading /proc until stop_ is set. It checks the raw cmdline bytes, which
  // are NUL-separated, against each needle.
  explicit CmdlineSampler(std::vector<std::string> needles) : needles_(std::move(needles)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (DIR* d = ::opendir("/proc")) {
          while (auto* e = ::readdir(d)) {
            // Only directories whose names start with a digit are processes.
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
            std::stringstream ss;
            ss << f.rdbuf();
            std::string cmd = ss.str();
            // Counts successful reads, so a test can prove the sampler really saw processes and
            // did not pass by reading nothing.
            if (!cmd.empty()) ++seen_;
            for (const auto& n : needles_)
              if (cmd.find(n) != std::string::npos) hits_.push_back(cmd);
          }
          ::closedir(d);
        }
      }
    });
  }
  ~CmdlineSampler() { stop(); }
  // Joins before returning, so hits_ and seen_ are final afterwards. The destructor calls it
  // again, which only sets the flag, because the joined thread is no longer joinable.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Written only by the sampling thread; read it only after stop().
  std::vector<std::string> hits_;
  std::atomic<long> seen_{0};

 private:
  std::vector<std::string> needles_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(DockerContextRig, BothFormsLogInPrivatelyAndLeaveNothing) {
  REQUIRE_RIG();
  const std::string reg = registry_->address();
  struct Case {
    const char* what;
    std::string login;
  };
  // Covers each accepted login form, using both users and both passwords.
  const Case cases[] = {
      {"one part", "-u " + kUser1 + " -p " + kPass1 + " " + reg},
      {"two parts -u", kPass2 + LOGIN_SEPARATOR + "-u " + kUser2 + " " + reg},
      {"two parts --username quoted", kPass2 + LOGIN_SEPARATOR + "--username '" + kUser2 + "' '" + reg + "'"},
      {"two parts --username=", kPass1 + LOGIN_SEPARATOR + "--username=" + kUser1 + " " + reg},
  };
  rig::LogCapture log;
  // Needles are the two passwords and the shell fragments they contain, so a leak shows up whether
  // or not the text was expanded.
  CmdlineSampler sampler({kPass1, kPass2, "touch SHELL_RAN", "${IFS}SHELL_RAN"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir;
    {
      // Kept in an inner scope so the destructor has run before the folder is checked for removal.
      tarn::DockerContext ctx(instance(c.login), stream_);
      ASSERT_TRUE(ctx.has_config);
      dir = ctx.dir();
      EXPECT_EQ(ctx.config(), "--config=" + dir);
      // Folder shape: configs/<instance name>-<digits>-<eight hex digits>. The stale-folder test
      // builds a folder of the same shape using a pid.
      EXPECT_THAT(dir, ::testing::MatchesRegex("configs/C\\.[0-9]+-[0-9]+-[0-9a-f]{8}"));
      struct stat st;
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      // Both the attempt folder and "configs" must be 0700, and config.json must have no group or
      // other bits.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      ASSERT_EQ(::stat("configs", &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      std::string config = rig::read_file(dir + "/config.json");
      // Finding the registry address here shows the login was written to this folder's config
      // rather than somewhere else.
      EXPECT_THAT(config, HasSubstr(reg)) << "logged in elsewhere";
      ASSERT_EQ(::stat((dir + "/config.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u);
    }
    EXPECT_FALSE(tarn::path_exists(dir.c_str())) << "directory left behind";
  }
  sampler.stop();
  EXPECT_GT(sampler.seen_.load(), 0);
  // gtest streams the message only on failure, so front() runs only when hits_ is not empty.
  EXPECT_TRUE(sampler.hits_.empty()) << sampler.hits_.front();
  EXPECT_THAT(log.text(), Not(HasSubstr(kPass1)));
  EXPECT_THAT(log.text(), Not(HasSubstr(kPass2)));
  EXPECT_THAT(log.text(), HasSubstr("docker_login() image_login done"));
  EXPECT_FALSE(tarn::path_exists("SHELL_RAN")) << "a shell read the password";
  std::string all;
  for (const auto& s : streamed_) all += s;
  EXPECT_THAT(all, HasSubstr("Login Succeeded"));
  EXPECT_TRUE(config_dirs().empty());
}

// Each refused text makes the constructor throw "docker login failed!" and log its code. No execvp
// is logged and no folder is left.
TEST_F(DockerContextRig, RefusedTextsNeverRunDocker) {
  REQUIRE_RIG();
  const std::string reg = registry_->address();
  struct Case {
    int code;
    std::string login;
  };
  const Case cases[] = {
      {203, "-u " + kUser1 + " -p pw " + reg + " extra"},
      {204, "-x " + kUser1 + " -p pw " + reg},
      {205, "-u us'er -p pw " + reg},
      {206, "-u " + kUser1 + " -x pw " + reg},
      {207, "-u " + kUser1 + " -p p'w " + reg},
      {208, "-u " + kUser1 + " -p pw " + reg + ";touch${IFS}SHELL_RAN"},
      {209, kPass2 + LOGIN_SEPARATOR + "-u " + kUser2 + " " + reg + "; touch SHELL_RAN"},
      {209, kPass2 + LOGIN_SEPARATOR + "-u " + kUser2 + " $(touch SHELL_RAN)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    // A fresh capture for each case, so each case's log is checked on its own.
    rig::LogCapture log;
    try {
      tarn::DockerContext ctx(instance(c.login), stream_);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "docker login failed!");
    }
    EXPECT_THAT(log.text(), HasSubstr("image_login invalid " + std::to_string(c.code) + "!"));
    EXPECT_THAT(log.text(), Not(HasSubstr("execvp"))) << "a command ran";
    EXPECT_THAT(log.text(), Not(HasSubstr(kPass2)));
    EXPECT_FALSE(tarn::path_exists("SHELL_RAN"));
    EXPECT_TRUE(config_dirs().empty());
  }
}

// The logout runs only when the login reached a credential store outside the
// attempt's directory; a login kept in its config.json goes with it.
TEST(CredentialsInFileOnly, ReadsWhereTheLoginWent) {
  rig::TempDir dir("creds-file");
  struct Case {
    const char* config;  // nullptr: no config.json
    bool file_only;
  };
  // A missing file, non-JSON text or a non-object gives false. auths with no credsStore, an empty
  // credsStore or empty credHelpers gives true. A named store, a helper for a registry or a
  // non-string credsStore gives false.
  const Case cases[] = {
      {nullptr, false},
      {"not json", false},
      {"[1]", false},
      {R"({"auths":{"reg:5000":{"auth":"dTpw"}}})", true},
      {R"({"auths":{"reg:5000":{"auth":"dTpw"}},"credsStore":""})", true},
      {R"({"auths":{"reg:5000":{}},"credsStore":"pass"})", false},
      {R"({"auths":{},"credHelpers":{}})", true},
      {R"({"auths":{},"credHelpers":{"reg:5000":"pass"}})", false},
      {R"({"credsStore":7})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(none)");
    ::unlink((dir.path + "/config.json").c_str());
    // The file was just unlinked, so the nullptr row really sees no config.json.
    if (c.config) rig::write_file(dir.path + "/config.json", c.config);
    EXPECT_EQ(tarn::credentials_in_file_only(dir.path), c.file_only);
  }
  // An empty directory path gives false.
  EXPECT_FALSE(tarn::credentials_in_file_only(""));
}

// With a credential store on the PATH docker keeps the login there, outside
// the directory: the context logs out (the store is told to erase it). With
// none the login stays in the directory and no logout runs.
TEST_F(DockerContextRig, LogsOutOnlyWhereTheLoginOutlivesTheDirectory) {
  REQUIRE_RIG();
  rig::TempDir bin("cred-store");
  const std::string record = bin.path + "/calls";
  // The helper script appends its first argument to record and drains stdin. It answers get with
  // not-found and list with an empty object, so a login through it goes ahead.
  rig::write_file(bin.path + "/pass", "#!/bin/sh\nexit 0\n");
  rig::write_file(bin.path + "/docker-credential-pass",
                  "#!/bin/sh\necho \"$1\" >> '" + record + "'\ncat >/dev/null\n"
                  "[ \"$1\" = get ] && { echo 'credentials not found in native keychain'; exit 1; }\n"
                  "[ \"$1\" = list ] && echo '{}'\nexit 0\n");
  ASSERT_EQ(rig::sh("chmod 0755 " + bin.path + "/pass " + bin.path + "/docker-credential-pass"), 0);
  const std::string login = "-u " + kUser1 + " -p " + kPass1 + " " + registry_->address();
  {
    rig::LogCapture log;
    { tarn::DockerContext ctx(instance(login), stream_); }
    EXPECT_THAT(log.text(), Not(HasSubstr("docker_logout")));
  }
  {
    // Puts the fake store first on PATH for this block only.
    rig::ScopedEnv path("PATH", bin.path + ":" + std::string(::getenv("PATH")));
    rig::LogCapture log;
    {
      tarn::DockerContext ctx(instance(login), stream_);
      EXPECT_THAT(rig::read_file(ctx.dir() + "/config.json"), HasSubstr("\"credsStore\": \"pass\""));
    }
    EXPECT_THAT(log.text(), HasSubstr("docker_logout"));
    // The helper must have been asked to store the login and later to erase it.
    EXPECT_THAT(rig::read_file(record), HasSubstr("store\n"));
    EXPECT_THAT(rig::read_file(record), HasSubstr("erase\n"));
  }
  EXPECT_TRUE(config_dirs().empty());
}

TEST_F(DockerContextRig, WrongPasswordFailsAndRemovesTheDirectory) {
  REQUIRE_RIG();
  rig::LogCapture log;
  // A wrong password makes the constructor throw, and the folder it made is removed.
  EXPECT_THROW(tarn::DockerContext(instance("-u " + kUser1 + " -p wrong" + " " + registry_->address()), stream_),
               std::runtime_error);
  EXPECT_THAT(log.text(), HasSubstr("docker_login() error: "));
  EXPECT_TRUE(config_dirs().empty());
}

TEST_F(DockerContextRig, NoLoginStillGetsAPrivateDirectory) {
  REQUIRE_RIG();
  // All three texts parse to -1, which, unlike codes 203 to 209, does not throw; the context still
  // gets a private folder.
  for (const std::string& login : std::vector<std::string>{"", "-u a", "pw" + LOGIN_SEPARATOR + "x" + LOGIN_SEPARATOR + "y"}) {
    tarn::DockerContext ctx(instance(login), stream_);
    EXPECT_TRUE(ctx.has_config);
    // docker_args puts "docker" and the --config argument before the caller's words.
    EXPECT_EQ(ctx.docker_args({"pull", "x"}), (std::vector<std::string>{"docker", ctx.config(), "pull", "x"}));
  }
}

TEST_F(DockerContextRig, AttemptsOfOneNameGetTheirOwnDirectoriesAndStaleOnesGo) {
  REQUIRE_RIG();
  auto c = instance("");
  // What a killed attempt left: a pid that no longer runs.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  ::mkdir("configs", 0700);
  // Same name and pid shape as a real attempt folder, so the next context of this name treats it
  // as stale.
  std::string stale = "configs/" + c.name_ + "-" + std::to_string(gone) + "-0123abcd";
  ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
  rig::write_file(stale + "/config.json", "{\"auths\":{}}");
  // Another instance's directory is not touched.
  std::string other = "configs/C.1-" + std::to_string(gone) + "-0123abcd";
  // Same dead pid but a different instance name; this folder must survive.
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);

  tarn::DockerContext a(c, stream_);
  EXPECT_FALSE(tarn::path_exists(stale.c_str()));
  EXPECT_TRUE(tarn::path_exists(other.c_str()));
  // A second context of the same name gets its own folder, and the first, still live, keeps its
  // folder.
  tarn::DockerContext b(c, stream_);
  EXPECT_NE(a.dir(), b.dir());
  EXPECT_TRUE(tarn::path_exists(a.dir().c_str()));  // a live attempt's directory stays
  // After the move, the moved-from context reports an empty config and the new owner keeps the
  // folder.
  tarn::DockerContext moved(std::move(a));
  EXPECT_EQ(a.config(), "");
  EXPECT_TRUE(tarn::path_exists(moved.dir().c_str()));
}

TEST_F(DockerContextRig, DestructorRemovesWithoutFollowingLinks) {
  REQUIRE_RIG();
  rig::TempDir outside("outside");
  rig::write_file(outside.path + "/keep", "x");
  std::string dir;
  {
    tarn::DockerContext ctx(instance(""), stream_);
    dir = ctx.dir();
    // A link from inside the folder to a folder elsewhere; removal must delete the link without
    // touching its target.
    ASSERT_EQ(::symlink(outside.path.c_str(), (dir + "/link").c_str()), 0);
  }
  EXPECT_FALSE(tarn::path_exists(dir.c_str()));
  EXPECT_EQ(rig::read_file(outside.path + "/keep"), "x");
}

}  // namespace
