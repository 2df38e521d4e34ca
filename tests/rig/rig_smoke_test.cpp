// Smoke test of the test rig itself: if one of these fails, every other Rig
// suite fails for the rig's sake, not the code's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/rig.h"

namespace {

// Quotes one word for the shell that rig::sh runs.
std::string q(const std::string& s) {
  // Wraps the word in single quotes, and each embedded quote becomes '\'' (close the quote, add an
  // escaped quote, reopen). For example, it's becomes 'it'\''s', which the shell reads as one word
  // with no expansion.
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

// Reads the whole file into a string. If the file cannot be opened, nothing is inserted and the
// result is an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// status stays -1 until a command has run. out and err are kept separate. all() joins them,
// standard output first, and is used only for failure messages.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};

class RigSmokeRig : public ::testing::Test {
 protected:
  // Cleanup commands run in the reverse order they were added. In
  // DockerBuildFromTestImagesWorksOffline the container removal added after the image removal
  // therefore runs first. Output is discarded and exit status ignored, so a command whose target
  // never existed fails nothing. The error_code overload keeps a failed directory removal from
  // throwing in TearDown.
  void TearDown() override {
    for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it)
      rig::sh("{ " + *it + "; } >/dev/null 2>&1");
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // The test's own directory, made on first use.
  const std::string& dir() {
    // The directory is made lazily. If rig::temp_dir returns empty, dir_ stays empty and the next
    // call tries again.
    if (dir_.empty()) {
      dir_ = rig::temp_dir("rig-smoke");
      EXPECT_FALSE(dir_.empty()) << "cannot make a scratch directory";
    }
    return dir_;
  }

  // mkdir fails on an existing name, so each name can be used once per test. That is why
  // LoginWithWrongAccountIsRefused passes each case its own name.
  std::string fresh_dir(const std::string& name) {
    std::string d = dir() + "/" + name;
    EXPECT_EQ(0, ::mkdir(d.c_str(), 0700)) << d;
    return d;
  }

  // A file readable by its owner only, for secrets that go to a command's
  // standard input rather than its command line.
  std::string secret_file(const std::string& name, const std::string& text) {
    std::string path = dir() + "/" + name;
    // O_EXCL refuses a file that already exists, so two secrets cannot share a name. Mode 0600 is
    // set at creation, and the umask can only narrow it. A short write is reported as a failure
    // and is not retried.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
      EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
      ::close(fd);
    }
    return path;
  }

  // Runs a shell command; standard output and error come back apart, so
  // client warnings on stderr never spoil an exact comparison of output.
  Result run(const std::string& cmd) {
    Result r;
    // Each run gets its own stderr file, numbered by runs_ (stderr.0, stderr.1, …). The braces
    // group the whole command so that 2> covers every part of a pipeline or list. The file is
    // unlinked after it is read.
    std::string err_path = dir() + "/stderr." + std::to_string(runs_++);
    r.status = rig::sh("{ " + cmd + "; } 2>" + q(err_path), &r.out);
    r.err = read_file(err_path);
    ::unlink(err_path.c_str());
    return r;
  }

  // A name under the prefix that rig.sh start clears after an aborted run.
  std::string unique_name() {
    // The number from rig::unique_instance_number keeps container, image and repository names
    // distinct between tests.
    return "ostrid-rig-smoke-" + std::to_string(rig::unique_instance_number());
  }

  // Queued commands run in TearDown even when an ASSERT ends the test early.
  void at_end(const std::string& cmd) { cleanup_.push_back(cmd); }

  // Returns empty when inspect fails, meaning the image is absent locally. Otherwise it returns
  // the output including its trailing newline, which is only ever compared with another image_id
  // result.
  std::string image_id(const std::string& ref) {
    Result r = run("docker image inspect -f '{{.Id}}' " + q(ref));
    return r.status == 0 ? r.out : std::string();
  }

  // The password reaches docker through a file on standard input, never argv. tag keeps the file
  // names apart when one test logs in more than once. The file is unlinked whether or not login
  // succeeded, and the --config directory keeps the stored credentials inside the test directory.
  Result login(const std::string& config, const std::string& user, const std::string& pass,
               const std::string& tag) {
    std::string pass_file = secret_file("password." + tag, pass);
    Result r = run("docker --config " + q(config) + " login -u " + q(user) +
                   " --password-stdin " + q(rig::get("OSTRID_REGISTRY")) + " <" + q(pass_file));
    ::unlink(pass_file.c_str());
    return r;
  }

 private:
  std::string dir_;
  std::vector<std::string> cleanup_;
  int runs_ = 0;
};

// Each case runs in a fresh container with no network and a unique name. The queued docker rm -f
// covers a container that --rm did not remove.
TEST_F(RigSmokeRig, TestImagesRunTheirShells) {
  REQUIRE_RIG();
  struct Case {
    const char* image_var;
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"OSTRID_TEST_IMAGE", "sh -c 'echo hello; id -un; test -d /tmp && test -w /tmp && echo tmp'",
       "hello\nroot\ntmp\n"},
      // Arrays and ** exist in bash only; busybox sh would fail on them.
      {"OSTRID_TEST_IMAGE_BASH", "bash -c 'a=(x y); echo ${#a[@]} $((2**10)); id -un'",
       "2 1024\nroot\n"},
      {"OSTRID_TEST_IMAGE_BASH", "/bin/bash -c 'echo $BASH'", "/bin/bash\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image_var) + ": " + c.command);
    std::string image = rig::get(c.image_var);
    ASSERT_FALSE(image.empty());
    std::string name = unique_name();
    at_end("docker rm -f " + q(name));
    Result r = run("docker run --rm --network none --name " + q(name) + " " + q(image) + " " +
                   c.command);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.expected, r.out);
  }
}

// The Dockerfile's RUN step writes the base reference into /built. Reading /built back from a
// container of the new tag therefore proves the build ran from that base.
TEST_F(RigSmokeRig, DockerBuildFromTestImagesWorksOffline) {
  REQUIRE_RIG();
  for (const char* var : {"OSTRID_TEST_IMAGE", "OSTRID_TEST_IMAGE_BASH"}) {
    SCOPED_TRACE(var);
    std::string base = rig::get(var);
    ASSERT_FALSE(base.empty());
    std::string name = unique_name();
    std::string ctx = fresh_dir(name);
    std::ofstream(ctx + "/Dockerfile") << "FROM " << base << "\nRUN echo built from " << base
                                       << " > /built\n";
    std::string tag = name + ":1";
    at_end("docker rmi -f " + q(tag));
    // No network during the build: nothing may be fetched from anywhere.
    Result b = run("docker build -q --network none -t " + q(tag) + " " + q(ctx));
    // An ASSERT, because without the image the run below has nothing to start.
    ASSERT_EQ(0, b.status) << b.all();
    at_end("docker rm -f " + q(name));
    Result r = run("docker run --rm --network none --name " + q(name) + " " + q(tag) +
                   " cat /built");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("built from " + base + "\n", r.out);
  }
}

// Flow: log in with a private config, tag and push, take the digest from the push output, and
// remove the local tag. Then pull it back and compare image ids, check that an anonymous pull is
// refused, and finally delete the manifest.
TEST_F(RigSmokeRig, PushedImageComesBackOnlyWithLogin) {
  REQUIRE_RIG();
  const std::string registry = rig::get("OSTRID_REGISTRY");
  const std::string image = rig::get("OSTRID_TEST_IMAGE");
  const std::string user = rig::get("OSTRID_REGISTRY_USER");
  const std::string pass = rig::get("OSTRID_REGISTRY_PASS");
  ASSERT_FALSE(registry.empty() || image.empty() || user.empty() || pass.empty());
  const std::string repo = unique_name();
  const std::string tag = registry + "/" + repo + ":1";
  const std::string config = fresh_dir("config");

  Result l = login(config, user, pass, "good");
  ASSERT_EQ(0, l.status) << l.all();
  EXPECT_NE(std::string::npos, l.out.find("Login Succeeded")) << l.all();

  const std::string source_id = image_id(image);
  ASSERT_FALSE(source_id.empty());
  at_end("docker rmi " + q(tag));
  ASSERT_EQ(0, run("docker tag " + q(image) + " " + q(tag)).status);
  Result push = run("docker --config " + q(config) + " push " + q(tag));
  ASSERT_EQ(0, push.status) << push.all();

  std::smatch m;
  // The digest printed by push is sha256: followed by 64 lowercase hex digits; the capture keeps
  // the sha256: prefix.
  static const std::regex digest_re("digest: (sha256:[0-9a-f]{64})");
  ASSERT_TRUE(std::regex_search(push.out, m, digest_re)) << push.all();
  const std::string digest = m[1];
  // The registry takes the account from a file, not from the command line.
  const std::string curl_cfg = secret_file("curl.cfg", "user = \"" + user + ":" + pass + "\"\n");
  // curl -K reads its options, including the account, from curl_cfg. -o discards the body, and -w
  // prints only the HTTP status code, so out holds just that code.
  const std::string delete_cmd =
      "curl -s -o /dev/null -w '%{http_code}' --max-time 30 -K " + q(curl_cfg) + " -X DELETE " +
      q("http://" + registry + "/v2/" + repo + "/manifests/" + digest);
  // Queued as cleanup so the manifest is deleted even if a later ASSERT ends the test. After the
  // explicit delete below, the queued one runs again with its result ignored.
  at_end(delete_cmd);

  // Gone locally, so the pull below must fetch it from the registry.
  Result rmi = run("docker rmi " + q(tag));
  ASSERT_EQ(0, rmi.status) << rmi.all();
  // Confirms the tag really is gone locally before the pull.
  ASSERT_TRUE(image_id(tag).empty());

  Result pull = run("docker --config " + q(config) + " pull " + q(tag));
  ASSERT_EQ(0, pull.status) << pull.all();
  // Equal image ids show the pulled image has the same content as the one pushed.
  EXPECT_EQ(source_id, image_id(tag));

  // A client without a login is refused by the registry, not by a missing
  // image: the repository exists now.
  const std::string anonymous = fresh_dir("anonymous");
  Result refused = run("docker --config " + q(anonymous) + " pull " + q(tag));
  EXPECT_NE(0, refused.status) << refused.all();
  const std::string why = refused.all();
  EXPECT_TRUE(why.find("no basic auth credentials") != std::string::npos ||
              why.find("unauthorized") != std::string::npos)
      << why;

  Result del = run(delete_cmd);
  // 202 is the status expected for an accepted manifest delete.
  EXPECT_EQ("202", del.out) << del.err;
}

// Each case logs in with its own config directory. Searching for "nauthorized" matches both
// "unauthorized" and "Unauthorized". config.json must not name the registry, so no credentials
// were stored; a missing config.json reads as empty and also passes.
TEST_F(RigSmokeRig, LoginWithWrongAccountIsRefused) {
  REQUIRE_RIG();
  const std::string user = rig::get("OSTRID_REGISTRY_USER");
  const std::string pass = rig::get("OSTRID_REGISTRY_PASS");
  ASSERT_FALSE(user.empty() || pass.empty());
  struct Case {
    std::string what, user, pass;
  };
  const Case cases[] = {
      {"wrong-password", user, pass + "x"},
      {"unknown-user", user + "-unknown", pass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string config = fresh_dir(c.what);
    Result r = login(config, c.user, c.pass, c.what);
    EXPECT_NE(0, r.status) << r.all();
    EXPECT_NE(std::string::npos, r.all().find("nauthorized")) << r.all();
    EXPECT_EQ(std::string::npos, read_file(config + "/config.json").find(rig::get("OSTRID_REGISTRY")));
  }
}

TEST_F(RigSmokeRig, TestCertificatesVerifyAsDescribed) {
  REQUIRE_RIG();
  const std::string ca = rig::get("OSTRID_CA_CERT");
  const std::string other_ca = rig::get("OSTRID_OTHER_CA_CERT");
  const std::string server = rig::get("OSTRID_SERVER_CERT");
  const std::string other = rig::get("OSTRID_OTHER_SERVER_CERT");
  const std::string wrongip = rig::get("OSTRID_WRONGIP_SERVER_CERT");
  struct Case {
    std::string ca, cert, check;
    bool ok;
  };
  const Case cases[] = {
      {ca, server, "-verify_ip 127.0.0.1", true},
      {ca, server, "-verify_hostname localhost", true},
      {other_ca, other, "-verify_ip 127.0.0.1", true},
      {ca, other, "-verify_ip 127.0.0.1", false},
      {other_ca, server, "-verify_ip 127.0.0.1", false},
      {ca, wrongip, "-verify_ip 127.0.0.1", false},
      {ca, wrongip, "-verify_ip 127.0.0.2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " against " + c.ca + " " + c.check);
    ASSERT_FALSE(c.ca.empty() || c.cert.empty());
    // c.check is left unquoted so that it splits into an option and its value.
    Result r = run("openssl verify -purpose sslserver -CAfile " + q(c.ca) + " " + c.check + " " +
                   q(c.cert));
    EXPECT_EQ(c.ok, r.status == 0) << r.all();
  }

  // Each key must have mode 0600 and match its certificate. The public key is extracted from both
  // and the PEM texts are compared.
  for (const char* pair : {"SERVER", "OTHER_SERVER", "WRONGIP_SERVER"}) {
    SCOPED_TRACE(pair);
    std::string cert = rig::get(("OSTRID_" + std::string(pair) + "_CERT").c_str());
    std::string key = rig::get(("OSTRID_" + std::string(pair) + "_KEY").c_str());
    ASSERT_FALSE(cert.empty() || key.empty());
    struct stat st {};
    ASSERT_EQ(0, ::stat(key.c_str(), &st)) << key;
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    EXPECT_EQ(0600u, st.st_mode & 07777) << key;
    Result from_cert = run("openssl x509 -noout -pubkey -in " + q(cert));
    Result from_key = run("openssl pkey -pubout -in " + q(key));
    ASSERT_EQ(0, from_cert.status) << from_cert.err;
    ASSERT_EQ(0, from_key.status) << from_key.err;
    EXPECT_EQ(from_cert.out, from_key.out);
  }
}

}  // namespace
