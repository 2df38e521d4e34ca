#include "create/rsync.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/private_files.h"
#include "tests/create/rsync_records.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using rig::read_file;
using tarn::Container;
using tarn::rsync_line_id;

const std::string kEd1 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINUbE38KuQTC0Rt1dA6HqIUc7jZC/L1kWLT9KPMWjwEQ a@h";
const std::string kEd2 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHo53k093/ZjFfInweZqhPb6G0/mkAJwlRvfkiwyYdiz b@h";
const std::string kEcdsa =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGcMlS/IzgYPq00D1s+FNTMRMKXyCzpo3Zh8GTLT"
    "hyDAcgjQCayVPekZpzC05cExY+EF1/yuZEWK4ELO1BBSERQ= c@h";
const std::string kRsa =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC1OzvgKTHx6Rf6N0qDIbWfn642mps5/iRY7kcbUGggcvkgWS4r2G92mpDOVaFJXwFhvK1Wsfn"
    "D60oWpg6/eUqq3Fxoty/puXFTlc7YD2h/LJ2lVinH5zeW/Rv8G/mNqFrALj2ftWMvFRqjamvWjP0dh1Z83vyYzUdO2ryJbs4m3w== r@h";

// ------------------------------------------------------------------ line id

// MurmurHash64A as the C++ library computes its string hash, written out
// here so a change of the id's function shows.
std::uint64_t murmur64a(const std::string& s, std::uint64_t seed) {
  const std::uint64_t mul = (std::uint64_t(0xc6a4a793UL) << 32) + 0x5bd1e995UL;
  auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  const size_t aligned = s.size() & ~size_t(7);
  std::uint64_t h = seed ^ (s.size() * mul);
  for (size_t i = 0; i < aligned; i += 8) {
    std::uint64_t d;
    std::memcpy(&d, s.data() + i, 8);
    h ^= shift_mix(d * mul) * mul;
    h *= mul;
  }
  if (size_t rest = s.size() & 7) {
    std::uint64_t d = 0;
    for (size_t k = rest; k-- > 0;) d = (d << 8) + static_cast<unsigned char>(s[aligned + k]);
    h ^= d;
    h *= mul;
  }
  h = shift_mix(h) * mul;
  return shift_mix(h);
}

TEST(RsyncLineId, IsMurmurHash64AWithTheLibrarySeed) {
  const std::string cases[] = {"", "a", "abcdefg", "abcdefgh", "abcdefghi", kEd1, kRsa, std::string(300, '\xff')};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(rsync_line_id(c), murmur64a(c, 3339675911ULL));
  }
  EXPECT_NE(rsync_line_id(kEd1), rsync_line_id(kEd2));
}

// ------------------------------------------------------------ key validation

TEST(PlainPublicKey, TableOfAcceptedAndRefusedLines) {
  const std::string ed_blob = kEd1.substr(12, kEd1.rfind(' ') - 12);
  const std::string pad_to = [&] {  // exactly 16 KiB with a long comment
    std::string s = kEd1 + " ";
    return s + std::string(16 * 1024 - s.size(), 'x');
  }();
  struct Case {
    const char* what;
    std::string line;
    bool ok;
  } cases[] = {
      {"ed25519 with comment", kEd1, true},
      {"ecdsa", kEcdsa, true},
      {"rsa", kRsa, true},
      {"no comment", "ssh-ed25519 " + ed_blob, true},
      {"comment with blanks", kEd1 + " laptop of bob", true},
      {"16 KiB", pad_to, true},
      {"16 KiB and one", pad_to + "x", false},
      {"options prefix command=", "command=\"/bin/sh\" " + kEd1, false},
      {"options prefix restrict", "restrict " + kEd1, false},
      {"quote in comment", kEd1 + " \"x\"", false},
      {"carriage return", kEd1 + "\r", false},
      {"tab before comment", "ssh-ed25519 " + ed_blob + "\tc", false},
      {"nul byte", kEd1 + std::string(1, '\0') + "x", false},
      {"delete character", kEd1 + "\x7f", false},
      {"leading blank", " " + kEd1, false},
      {"two blanks after type", "ssh-ed25519  " + ed_blob, false},
      {"type only", "ssh-ed25519", false},
      {"unknown type", "ssh-foo " + ed_blob, false},
      {"blob of another type", "ssh-rsa " + ed_blob, false},
      {"bad base64 character", "ssh-ed25519 " + ed_blob.substr(0, 10) + "*" + ed_blob.substr(11), false},
      {"base64 without padding length", "ssh-ed25519 " + ed_blob.substr(0, ed_blob.size() - 1), false},
      {"padding in the middle", "ssh-ed25519 AAA=" + ed_blob, false},
      {"blob holding only the type", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", false},
      {"five characters", "abcde", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tarn::is_plain_public_key(c.line), c.ok);
  }
}

// ------------------------------------------------------------ files and texts

Container current(const std::string& name, const std::string& w, bool vm = false) {
  return creat_test::current_record(name, w, vm);
}

Container target(const std::string& name, const std::string& keys) { return creat_test::target_record(name, keys); }

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RsyncFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    root_ = tmp_.path;
    D_ = root_ + "/data/";
    keys_ = root_ + "/.ssh/authorized_keys";
    ASSERT_EQ(::mkdir(D_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/.ssh").c_str(), 0755), 0);
  }

  std::string W(const std::string& name) const { return root_ + "/upper/" + name + "/diff"; }
  std::string file(std::uint64_t id, const std::string& name, const char* kind) const {
    return D_ + std::to_string(id) + "_" + name + kind;
  }
  std::string conf(const std::string& line, const std::string& name) const {
    return file(rsync_line_id(line), name, "_rsync.conf");
  }
  std::string script(const std::string& line, const std::string& name) const {
    return file(rsync_line_id(line), name, "_bwrap.sh");
  }
  std::string module(const std::string& name) const {
    return "[" + name + "]\nlog file = " + D_ + "instance_extra_logs/" + name + "\npath = " + W(name) +
           "\nread only = false\nexclude = lost+found/\n";
  }
  std::string key_line(const std::string& line, const std::string& owner) const {
    return "command=\"sudo " + script(line, owner) + "\",restrict " + line + "\n";
  }
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& n : dir_names(D_))
      if (n.size() > 9 && n.compare(n.size() - 9, 9, "_bwrap.sh") == 0) out.push_back(n);
    return out;
  }
  std::vector<std::string> confs() const {
    std::vector<std::string> out;
    for (const auto& n : dir_names(D_))
      if (n.size() > 11 && n.compare(n.size() - 11, 11, "_rsync.conf") == 0) out.push_back(n);
    return out;
  }
  void update(const std::vector<Container>& targets, const std::vector<Container>& currents) {
    tarn::update_rsync(targets, currents, keys_, D_);
  }

  rig::TempDir tmp_{"rsync"};
  std::string root_, D_, keys_;
};

TEST_F(RsyncFiles, OneInstanceGetsConfigurationScriptKeyLineAndLogFile) {
  rig::LogCapture logs;
  update({target("C.11", kEd1 + "\n")}, {current("C.11", W("C.11"))});

  // Configuration: one per line id, the empty last line's too.
  const std::string head = "uid = 0\ngid = 0\n";
  EXPECT_EQ(read_file(conf(kEd1, "C.11")), head + module("C.11"));
  EXPECT_EQ(read_file(conf("", "C.11")), head + module("C.11"));
  EXPECT_EQ(mode_of(conf(kEd1, "C.11")), 0600u);
  EXPECT_EQ(confs().size(), 2u);

  // Sandbox script of the key line, none for the empty line.
  const std::string C = conf(kEd1, "C.11");
  const std::string L = D_ + "instance_extra_logs/C.11";
  const std::string w = W("C.11");
  const std::vector<std::string> lines = {"bwrap",
                                          "--new-session",
                                          "--die-with-parent",
                                          "--cap-drop ALL",
                                          "--cap-add CAP_CHOWN",
                                          "--cap-add CAP_DAC_OVERRIDE",
                                          "--cap-add CAP_FOWNER",
                                          "--cap-add CAP_FSETID",
                                          "--cap-add CAP_SETGID",
                                          "--cap-add CAP_SYS_CHROOT",
                                          "--dev /dev",
                                          "--proc /proc",
                                          "--ro-bind " + C + " " + C,
                                          "--ro-bind /usr/bin/rsync /usr/bin/rsync",
                                          "--ro-bind /lib /lib",
                                          "--ro-bind /lib64 /lib64",
                                          "--ro-bind /usr/lib /usr/lib",
                                          "--bind " + L + " " + L,
                                          "--bind " + w + " " + w,
                                          "--tmpfs /tmp",
                                          "--unshare-net",
                                          "--unshare-pid",
                                          "--unshare-ipc",
                                          "--unshare-uts",
                                          "--chdir " + w};
  std::string want = "#!/bin/bash\n";
  for (const auto& l : lines) want += l + " \\\n";
  want += "rsync --server --daemon --config=" + C + " . \"$@\"\n";
  want += "if [ $? -eq 0 ]; then\n";
  want += "  python3 " + root_ + "/report_copy_success.py C.11 || true\n";
  want += "fi\n";
  EXPECT_EQ(read_file(script(kEd1, "C.11")), want);
  EXPECT_EQ(mode_of(script(kEd1, "C.11")), 0755u);
  EXPECT_EQ(scripts(), std::vector<std::string>{std::to_string(rsync_line_id(kEd1)) + "_C.11_bwrap.sh"});

  // Keys file: the forced command, 0644 (sshd reads it as the account that logs in).
  EXPECT_EQ(read_file(keys_), key_line(kEd1, "C.11"));
  EXPECT_EQ(mode_of(keys_), 0644u);

  // The log file is a bind source of the sandbox: it must exist.
  EXPECT_TRUE(exists(L));
  EXPECT_EQ(read_file(L), "");

  EXPECT_THAT(logs.text(), HasSubstr("C.11 path: " + w));
  EXPECT_THAT(logs.text(), HasSubstr("append_rsync_keys 1 conts"));
  EXPECT_THAT(logs.text(), HasSubstr("append_rsync_keys C.11 2 keys sizes: " + std::to_string(kEd1.size()) + " 0 "));
  // No temporary file stays behind.
  for (const auto& n : dir_names(D_)) EXPECT_THAT(n, Not(HasSubstr(".tmp-")));
}

TEST_F(RsyncFiles, DataDirectoryWithoutTrailingSlashNamesTheSameFiles) {
  tarn::update_rsync({target("C.12", kEd1)}, {current("C.12", W("C.12"))}, keys_, root_ + "/data");
  EXPECT_EQ(read_file(keys_), key_line(kEd1, "C.12"));
  EXPECT_TRUE(exists(script(kEd1, "C.12")));
}

TEST_F(RsyncFiles, WhoIsServed) {
  rig::LogCapture logs;
  update(
      {
          target("C.20", kEd1),
          target("C.21", kEd2),
          target("C.22", kEcdsa),
          target("C.23", kRsa),
          target("X.24", kEd1),
          target("C.25", kEd1),
          target("C.26", kEd1),
          target("C.27", kEd1),
          target("C.28", kEd1),
      },
      {
          current("C.20", W("C.20"), /*vm=*/true),  // a VM: nothing, even with keys
          current("C.21", W("C.21")),               // served
          current("C.29", W("C.29")),               // no target: empty key text
          current("X.24", W("X.24")),               // not an instance name
          current("C.25", ""),                      // no writable path
          current("C.26", "relative/path"),
          current("C.27", root_ + "/upper/../etc"),
          current("C.28", root_ + "/up per"),
      });
  EXPECT_EQ(read_file(keys_), key_line(kEd2, "C.21"));
  EXPECT_EQ(scripts(), std::vector<std::string>{std::to_string(rsync_line_id(kEd2)) + "_C.21_bwrap.sh"});
  // C.21's key and the empty key text of C.29; nothing of the others.
  EXPECT_EQ(read_file(conf("", "C.29")), "uid = 0\ngid = 0\n" + module("C.29"));
  EXPECT_EQ(confs().size(), 2u);
  EXPECT_FALSE(exists(D_ + "instance_extra_logs/C.29"));
  EXPECT_THAT(logs.text(), HasSubstr("rejected instance name X.24"));
  for (const char* n : {"C.25", "C.26", "C.27", "C.28"})
    EXPECT_THAT(logs.text(), HasSubstr(std::string(n) + " has no usable writable path"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("C.20")));

  // A VM label of another value is a container.
  Container not_vm = current("C.20", W("C.20"));
  not_vm.labels_["tarn.vm.is_vm"] = "n";
  update({target("C.20", kEd1)}, {not_vm});
  EXPECT_EQ(read_file(keys_), key_line(kEd1, "C.20"));
}

TEST_F(RsyncFiles, ShortAndInvalidLines) {
  rig::LogCapture logs;
  update({target("C.30", "abcd\nabcde\n" + kEd1 + "\ncommand=\"id\" " + kEd2 + "\n" + kEd2 + "\r\n")},
         {current("C.30", W("C.30"))});
  // Only the plain key gets a script and a key line.
  EXPECT_EQ(read_file(keys_), key_line(kEd1, "C.30"));
  EXPECT_EQ(scripts(), std::vector<std::string>{std::to_string(rsync_line_id(kEd1)) + "_C.30_bwrap.sh"});
  // One warning per refused line longer than 4 characters, with its number;
  // none for the 4-character line or the empty last one.
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("C.30 key line 2 is not a plain public key"));
  EXPECT_THAT(text, HasSubstr("C.30 key line 4 is not a plain public key"));
  EXPECT_THAT(text, HasSubstr("C.30 key line 5 is not a plain public key"));
  EXPECT_THAT(text, Not(HasSubstr("key line 1 ")));
  EXPECT_THAT(text, Not(HasSubstr("key line 3 ")));
  EXPECT_THAT(text, Not(HasSubstr("key line 6 ")));
  // Configurations still follow every line (they grant nothing without a key line).
  EXPECT_EQ(confs().size(), 6u);
}

TEST_F(RsyncFiles, SharedKeyLineServesEveryCarrier) {
  update({target("C.40", kEd1), target("C.41", kEd2 + "\n" + kEd1), target("C.42", kEd2)},
         {current("C.40", W("C.40")), current("C.41", W("C.41")), current("C.42", W("C.42"))});
  // One configuration per line, named after the last carrier, with every
  // carrier's module in list order.
  EXPECT_EQ(read_file(conf(kEd1, "C.41")), "uid = 0\ngid = 0\n" + module("C.40") + module("C.41"));
  EXPECT_EQ(read_file(conf(kEd2, "C.42")), "uid = 0\ngid = 0\n" + module("C.41") + module("C.42"));
  EXPECT_FALSE(exists(conf(kEd1, "C.40")));
  // A script per carrier; the key line names the last one's.
  EXPECT_EQ(scripts().size(), 4u);
  std::string keys = read_file(keys_);
  EXPECT_THAT(keys, HasSubstr(key_line(kEd1, "C.41")));
  EXPECT_THAT(keys, HasSubstr(key_line(kEd2, "C.42")));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), 2);
  // The named script binds the directory and log of both carriers, so
  // neither instance is locked out.
  std::string s = read_file(script(kEd1, "C.41"));
  for (const char* n : {"C.40", "C.41"}) {
    std::string L = D_ + "instance_extra_logs/" + n;
    EXPECT_THAT(s, HasSubstr("--bind " + W(n) + " " + W(n) + " \\\n"));
    EXPECT_THAT(s, HasSubstr("--bind " + L + " " + L + " \\\n"));
    EXPECT_TRUE(exists(L));
  }
  EXPECT_THAT(s, Not(HasSubstr(W("C.42"))));
  EXPECT_THAT(s, HasSubstr("--config=" + conf(kEd1, "C.41") + " "));
  EXPECT_THAT(s, HasSubstr("--chdir " + W("C.41") + " \\\n"));
}

TEST_F(RsyncFiles, SameKeyTwiceInOneInstance) {
  update({target("C.50", kEd1 + "\n" + kEd1)}, {current("C.50", W("C.50"))});
  EXPECT_EQ(read_file(conf(kEd1, "C.50")), "uid = 0\ngid = 0\n" + module("C.50") + module("C.50"));
  EXPECT_EQ(read_file(keys_), key_line(kEd1, "C.50"));
  // The sandbox binds the directory once.
  std::string s = read_file(script(kEd1, "C.50"));
  const std::string bind = "--bind " + W("C.50") + " ";
  EXPECT_EQ(s.find(bind), s.rfind(bind));
}

TEST_F(RsyncFiles, KeysFileOrderedByLineIdAndLastTargetWins) {
  const std::string keys[] = {kEd1, kEd2, kEcdsa, kRsa};
  update({target("C.60", "old"), target("C.60", kEd1 + "\n" + kEd2 + "\n" + kEcdsa + "\n" + kRsa)},
         {current("C.60", W("C.60"))});
  std::vector<std::pair<std::uint64_t, std::string>> sorted;
  for (const auto& k : keys) sorted.push_back({rsync_line_id(k), k});
  std::sort(sorted.begin(), sorted.end());
  std::string want;
  for (const auto& [id, k] : sorted) want += key_line(k, "C.60");
  EXPECT_EQ(read_file(keys_), want);
}

TEST_F(RsyncFiles, NothingServedEmptiesTheKeysFile) {
  update({target("C.70", kEd1)}, {current("C.70", W("C.70"))});
  ASSERT_NE(read_file(keys_), "");
  update({target("C.70", kEd1)}, {});
  EXPECT_TRUE(exists(keys_));
  EXPECT_EQ(read_file(keys_), "");
  EXPECT_EQ(mode_of(keys_), 0644u);
  // Files of instances that went stay, unreachable.
  EXPECT_TRUE(exists(script(kEd1, "C.70")));
}

TEST_F(RsyncFiles, UnchangedFilesAreNotRewrittenChangedOnesAre) {
  update({target("C.80", kEd1)}, {current("C.80", W("C.80"))});
  struct stat a, b;
  ASSERT_EQ(::stat(keys_.c_str(), &a), 0);
  update({target("C.80", kEd1)}, {current("C.80", W("C.80"))});
  ASSERT_EQ(::stat(keys_.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // A file with the right text but a wrong mode is replaced.
  ASSERT_EQ(::chmod(keys_.c_str(), 0666), 0);
  update({target("C.80", kEd1)}, {current("C.80", W("C.80"))});
  EXPECT_EQ(mode_of(keys_), 0644u);
  // A link planted in a script's place is replaced, never written through.
  const std::string victim = root_ + "/victim";
  rig::write_file(victim, "keep");
  ASSERT_EQ(::unlink(script(kEd1, "C.80").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), script(kEd1, "C.80").c_str()), 0);
  update({target("C.80", kEd1)}, {current("C.80", W("C.80"))});
  EXPECT_EQ(read_file(victim), "keep");
  struct stat s;
  ASSERT_EQ(::lstat(script(kEd1, "C.80").c_str(), &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode));
}

TEST_F(RsyncFiles, DataDirectoryThatIsNoPlainPathWritesNothing) {
  rig::LogCapture logs;
  const std::string bad = root_ + "/da ta/";
  ASSERT_EQ(::mkdir(bad.c_str(), 0755), 0);
  tarn::update_rsync({target("C.90", kEd1)}, {current("C.90", W("C.90"))}, keys_, bad);
  EXPECT_TRUE(dir_names(bad).empty());
  EXPECT_FALSE(exists(keys_));
  EXPECT_THAT(logs.text(), HasSubstr("is not a plain absolute path"));
}

TEST_F(RsyncFiles, AnUpdateHeldElsewhereIsSkippedAfterFiveSeconds) {
  update({target("C.91", kEd1)}, {current("C.91", W("C.91"))});
  const std::string before = read_file(keys_);
  tarn::FileLock other(keys_ + ".lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(other.held());
  rig::LogCapture logs;
  auto t0 = std::chrono::steady_clock::now();
  update({target("C.91", kEd2)}, {current("C.91", W("C.91"))});
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(read_file(keys_), before);
  EXPECT_FALSE(exists(script(kEd2, "C.91")));
  EXPECT_THAT(logs.text(), HasSubstr("held elsewhere, skipped"));
}

TEST_F(RsyncFiles, AKeysFileInAMissingDirectoryIsSkippedAtOnceSayingWhy) {
  const std::string keys = root_ + "/no-ssh-yet/authorized_keys";
  rig::LogCapture logs;
  tarn::update_rsync({target("C.92", kEd1)}, {current("C.92", W("C.92"))}, keys, D_);
  EXPECT_FALSE(exists(keys));
  EXPECT_TRUE(scripts().empty());
  EXPECT_THAT(logs.text(), HasSubstr("cannot open " + keys + ".lock: No such file or directory, skipped"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("held elsewhere")));
}

TEST_F(RsyncFiles, ReaderNeverSeesAnEmptyOrPartialKeysFile) {
  const std::vector<Container> targets_a = {target("C.95", kEd1)};
  const std::vector<Container> targets_b = {target("C.95", kEd1 + "\n" + kEd2 + "\n" + kRsa),
                                            target("C.96", kEcdsa)};
  const std::vector<Container> currents = {current("C.95", W("C.95")), current("C.96", W("C.96"))};
  update(targets_b, currents);
  const std::string text_b = read_file(keys_);
  update(targets_a, currents);
  const std::string text_a = read_file(keys_);
  ASSERT_NE(text_a, text_b);
  ASSERT_NE(text_a, "");

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::string seen_bad;
  std::thread reader([&] {
    while (!stop) {
      std::string t = read_file(keys_);
      ++reads;
      if (t != text_a && t != text_b && bad++ == 0) seen_bad = t;
    }
  });
  for (int i = 0; i < 50; ++i) update(i % 2 ? targets_a : targets_b, currents);
  // Let the reader see the last state at least once.
  int until = reads + 1;
  while (reads < until) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "read: [" << seen_bad << "]";
  EXPECT_GT(reads, 0);
  EXPECT_EQ(read_file(keys_), text_a);
}

}  // namespace
