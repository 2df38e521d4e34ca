/*
 * Tests the copy access code: how public keys are parsed, identified and validated, and which
 * data-directory names count as copy access files. Most tests drive update_rsync through the
 * RsyncFiles fixture, which builds the expected names and texts. update_rsync writes a keys file,
 * one rsync configuration and one session script per key, one forced-command stub per key and
 * instance, per-instance logs and session slot files. Further tests cover pruning, mode repair,
 * replacing symlinks, the update lock, the change detection of CopyAccessRewrites, and whether a
 * concurrent reader ever sees a partial keys file.
 */
#include "create/rsync.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/private_files.h"
#include "foundation/strutil.h"
#include "tests/create/key_blobs.h"
#include "tests/create/old_line_id.h"
#include "tests/create/rsync_files.h"
#include "tests/create/rsync_records.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using namespace rsync_test;
using ::testing::HasSubstr;
using ::testing::Not;

using creat_test::kEd1;
using creat_test::kEd2;
using creat_test::key_part;
// Further well-formed key lines of two more types, so the id, validation and ordering tests cover
// more than ed25519.
const std::string kEcdsa =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGcMlS/IzgYPq00D1s+FNTMRMKXyCzpo3Zh8GTLT"
    "hyDAcgjQCayVPekZpzC05cExY+EF1/yuZEWK4ELO1BBSERQ= c@h";
const std::string kRsa =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC1OzvgKTHx6Rf6N0qDIbWfn642mps5/iRY7kcbUGggcvkgWS4r2G92mpDOVaFJXwFhvK1Wsfn"
    "D60oWpg6/eUqq3Fxoty/puXFTlc7YD2h/LJ2lVinH5zeW/Rv8G/mNqFrALj2ftWMvFRqjamvWjP0dh1Z83vyYzUdO2ryJbs4m3w== r@h";

// ---------------------------------------------------------------- identity

TEST(KeyIdentity, TypeAndBlobCountTheCommentNever) {
  // The same key is parsed three ways: with its own comment, with another comment, and with none.
  // All three must parse to the same identity.
  auto a = tarn::parse_public_key(kEd1);
  auto a_other = tarn::parse_public_key(key_part(kEd1) + " someone else's laptop");
  auto a_bare = tarn::parse_public_key(key_part(kEd1));
  auto b = tarn::parse_public_key(kEd2);
  ASSERT_TRUE(a && a_other && a_bare && b);
  EXPECT_EQ(a->type, "ssh-ed25519");
  EXPECT_EQ(a->text, key_part(kEd1));
  EXPECT_EQ(a_other->text, a->text);
  EXPECT_EQ(a_other->blob, a->blob);
  // Neither parse orders before the other, so the comparison treats keys that differ only in their
  // comment as equivalent.
  EXPECT_FALSE(*a < *a_other || *a_other < *a);
  EXPECT_FALSE(*a < *a_bare || *a_bare < *a);
  EXPECT_TRUE(*a < *b || *b < *a);
  // 51 bytes is a 4-byte length, the 11-byte type name, another 4-byte length and the 32-byte key.
  // The compare checks the first two of these, where 0x0b is 11.
  EXPECT_EQ(a->blob.size(), 51u);
  EXPECT_EQ(a->blob.compare(0, 15, std::string("\0\0\0\x0bssh-ed25519", 15)), 0);
}

TEST(KeyIdentity, IdIsTheSha256OfTheBlobInHex) {
  // sha256sum of the base64-decoded key field of kEd1.
  EXPECT_EQ(kid(kEd1), "d28e1536d37d858eb003a97ff4dfd8af4c786a38ed421347a78932198c87cb38");
  // Changing the comment must not change the id.
  EXPECT_EQ(kid(key_part(kEd1) + " other"), kid(kEd1));
  EXPECT_NE(kid(kEd2), kid(kEd1));
  // Every key type gets 64 lowercase hex characters, which is the length of a SHA-256 digest
  // written in hex.
  for (const auto& k : {kEd2, kEcdsa, kRsa}) {
    const std::string id = kid(k);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// line_colliding_with gives kEd2's key part a comment that makes its old line id equal kEd1's. The
// new id follows the key, so the two stay apart.
TEST(KeyIdentity, OldLineIdCollisionIsBuiltAndChangesNothing) {
  const std::string forged = creat_test::line_colliding_with(key_part(kEd2), kEd1);
  EXPECT_EQ(creat_test::old_line_id(forged), creat_test::old_line_id(kEd1));
  EXPECT_NE(forged, kEd1);
  // The crafted line must itself be accepted. Otherwise the later tests that use it would only
  // exercise refusal, not the grouping by key.
  ASSERT_TRUE(tarn::is_plain_public_key(forged)) << forged;
  EXPECT_EQ(kid(forged), kid(kEd2));
  EXPECT_NE(kid(forged), kid(kEd1));
}

// ------------------------------------------------------------ key validation

TEST(PlainPublicKey, TableOfAcceptedAndRefusedLines) {
  // "ssh-ed25519 " is 12 characters, so this keeps the base64 field alone, without the type or the
  // comment.
  const std::string ed_blob = kEd1.substr(12, kEd1.rfind(' ') - 12);
  // The comment is filled with 'x' until the whole line is 16 * 1024 = 16384 bytes, the largest
  // accepted length; the next case adds one byte.
  const std::string pad_to = [&] {  // exactly 16 KiB with a long comment
    std::string s = kEd1 + " ";
    return s + std::string(16 * 1024 - s.size(), 'x');
  }();
  // In the two padding cases, R differs from Q, and x from w, only in the lowest of the base64
  // bits past the last decoded byte. So each altered line decodes to the same bytes as an accepted
  // line and is refused only for those bits.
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
      // The bits past the last byte must be zero: one blob, one text.
      {"one pad, low bits set", kEcdsa.substr(0, kEcdsa.find("Q= ")) + "R= c@h", false},
      {"two pads, low bits set", kRsa.substr(0, kRsa.find("3w== ")) + "3x== r@h", false},
  };
  // SCOPED_TRACE labels each failing expectation with its case name, because all the cases share
  // one EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tarn::is_plain_public_key(c.line), c.ok);
  }
}

// sshd reads one key from several blobs (it drops the leading zero bytes of
// a number): only the blob sshd itself would write is served, so one key has
// one id and one keys-file line. Each case is one field of a real key (or a
// well-formed stand-in) spelled another way.
TEST(PlainPublicKey, OnlyTheCanonicalBlobOfAKey) {
  using creat_test::line_of_fields;
  // A single NUL byte, used both to prepend a zero to a field and to append a trailing byte after
  // the last field.
  const std::string z(1, '\0');
  // key_fields splits a blob into its length-prefixed fields. The asserts below pin the field
  // counts that the cases index into, so a changed key constant fails there instead of throwing
  // from at().
  const auto rsa = creat_test::key_fields(kRsa);      // type, e, n (n with its sign byte)
  const auto ecdsa = creat_test::key_fields(kEcdsa);  // type, curve, point
  const auto ed = creat_test::key_fields(kEd1);       // type, 32 bytes
  ASSERT_EQ(rsa.size(), 3u);
  // The modulus starts with a zero sign byte. Dropping it leaves the top bit set, which the case
  // below names a negative modulus.
  ASSERT_EQ(rsa[2][0], '\0');
  ASSERT_EQ(ecdsa.size(), 3u);
  ASSERT_EQ(ed.size(), 2u);
  // Returns a copy of the fields with field i replaced. at() throws on a bad index rather than
  // writing past the end.
  auto with = [](std::vector<std::string> f, size_t i, const std::string& v) {
    f.at(i) = v;
    return f;
  };
  // Returns a copy with one more field on the end, such as an empty one.
  auto plus = [](std::vector<std::string> f, const std::string& v) {
    f.push_back(v);
    return f;
  };
  const std::string point = ecdsa[2];
  // DSS fields in order: type, p, q, g, y. The zero before 0xc1 is the one sign byte that p needs,
  // because 0xc1 has its top bit set; a zero before y, whose byte 0x05 has no top bit, is refused.
  const std::vector<std::string> dss = {"ssh-dss", std::string("\x00\xc1\x01", 3), "\x71", "\x02", "\x05"};
  // Security-key types carry an application string after the key. "ssh:" fills that field, and the
  // cases drop it or put a NUL into it.
  const std::vector<std::string> sk_ecdsa = {"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", point, "ssh:"};
  const std::vector<std::string> sk_ed = {"sk-ssh-ed25519@openssh.com", ed[1], "ssh:"};
  struct Case {
    const char* what;
    std::string line;
    bool ok;
  } cases[] = {
      {"rsa rebuilt", line_of_fields(rsa), true},
      {"rsa exponent with a zero byte before it", creat_test::padded_rsa(kRsa, 1), false},
      {"rsa exponent with three zero bytes before it", creat_test::padded_rsa(kRsa, 3), false},
      {"rsa modulus with a second zero byte", line_of_fields(with(rsa, 2, z + rsa[2])), false},
      {"rsa modulus without its sign byte (negative)", line_of_fields(with(rsa, 2, rsa[2].substr(1))), false},
      {"rsa without modulus", line_of_fields({rsa[0], rsa[1]}), false},
      {"rsa with a byte after the modulus", line_of_fields(rsa, z), false},
      {"rsa with an empty field after the modulus", line_of_fields(plus(rsa, "")), false},
      {"dss", line_of_fields(dss), true},
      {"dss with a zero byte before y", line_of_fields(with(dss, 4, z + dss[4])), false},
      {"dss without y", line_of_fields({dss[0], dss[1], dss[2], dss[3]}), false},
      {"ed25519 rebuilt", line_of_fields(ed), true},
      {"ed25519 of 31 bytes", line_of_fields(with(ed, 1, ed[1].substr(1))), false},
      {"ed25519 of 33 bytes", line_of_fields(with(ed, 1, z + ed[1])), false},
      {"ed25519 with a byte after the key", line_of_fields(ed, z), false},
      {"ecdsa rebuilt", line_of_fields(ecdsa), true},
      {"ecdsa with another curve's name", line_of_fields(with(ecdsa, 1, "nistp384")), false},
      {"ecdsa nistp384 type around a nistp256 key", line_of_fields(with(ecdsa, 0, "ecdsa-sha2-nistp384")), false},
      {"ecdsa point one byte short", line_of_fields(with(ecdsa, 2, point.substr(0, 64))), false},
      {"ecdsa point compressed", line_of_fields(with(ecdsa, 2, "\x02" + point.substr(1, 32))), false},
      {"ecdsa with a byte after the point", line_of_fields(ecdsa, z), false},
      {"sk-ecdsa", line_of_fields(sk_ecdsa), true},
      {"sk-ecdsa without application", line_of_fields({sk_ecdsa[0], sk_ecdsa[1], sk_ecdsa[2]}), false},
      {"sk-ecdsa application with a NUL", line_of_fields(with(sk_ecdsa, 3, "ssh:" + z)), false},
      {"sk-ecdsa with a byte after the application", line_of_fields(sk_ecdsa, z), false},
      {"sk-ed25519", line_of_fields(sk_ed), true},
      {"sk-ed25519 without application", line_of_fields({sk_ed[0], sk_ed[1]}), false},
      {"sk-ed25519 key of 31 bytes", line_of_fields(with(sk_ed, 1, ed[1].substr(1))), false},
  };
  // Printing the line as well as the trace shows the exact spelling that was wrongly accepted or
  // refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tarn::is_plain_public_key(c.line), c.ok) << c.line;
  }
  // The rebuilt lines are the originals: the cases above spell those keys.
  EXPECT_EQ(line_of_fields(rsa), key_part(kRsa));
  EXPECT_EQ(line_of_fields(ecdsa), key_part(kEcdsa));
  EXPECT_EQ(line_of_fields(ed), key_part(kEd1));
}

// Accepted names are <64 lowercase hex or 1 to 20 decimal digits>_C.<digits>_rsync.conf or
// _bwrap.sh, and <64 hex>_session.sh. The limit of 20 digits comes from 2^64 - 1 =
// 18446744073709551615, which has 20 digits, so the 21-digit case is refused.
TEST(CopyAccessFileNames, OnlyWhatCopyAccessWrites) {
  // Any 64 lowercase hex characters form a well-formed id; the value needs no matching key.
  const std::string id(64, 'a');
  const std::string hex = "d28e1536d37d858eb003a97ff4dfd8af4c786a38ed421347a78932198c87cb38";
  struct Case {
    std::string name;
    bool ours;
  } cases[] = {
      {id + "_C.1_rsync.conf", true},
      {hex + "_C.123_bwrap.sh", true},
      {"12345678901234567890_C.9_bwrap.sh", true},  // a decimal line id of earlier releases
      {"0_C.9_rsync.conf", true},
      {hex + "_session.sh", true},                 // what every session of a key runs
      {"12345678901234567890_session.sh", false},  // never named by a line id
      {hex + "_session.sh.tmp-0a1b2c", false},
      {hex + "_C.1_session.sh", false},
      {"123456789012345678901_C.9_bwrap.sh", false},  // longer than any 64-bit number
      {hex.substr(1) + "_C.1_rsync.conf", false},
      {"D28E1536d37d858eb003a97ff4dfd8af4c786a38ed421347a78932198c87cb38_C.1_rsync.conf", false},
      {id + "_C.1_rsync.conf.bak", false},
      {id + "_C.1_rsync.conf.tmp-0a1b2c", false},
      {id + "_X.1_bwrap.sh", false},
      {id + "_C._bwrap.sh", false},
      {id + "_C.1_other_bwrap.sh", false},
      {id + "__C.1_bwrap.sh", false},
      {"_C.1_bwrap.sh", false},
      {"override_C.1", false},
      {"C.1", false},
      {"protected_instances", false},
      {"instance_extra_logs", false},
      {"mnt", false},
  };
  // Streaming the name makes a failing case identify itself.
  for (const auto& c : cases) EXPECT_EQ(tarn::is_copy_access_file(c.name), c.ours) << c.name;
}

// ------------------------------------------------------------ files and texts

// The "--bind-try X X" sources of a sandbox script, in order.
std::vector<std::string> binds(const std::string& script) {
  // Each line that starts with "--bind-try " yields the text up to the next space, which is the
  // bind's source. For "--bind-try /w /w" that is "/w". A line with no second space yields the
  // rest of the line, because find returns npos.
  std::vector<std::string> out;
  const std::string opt = "--bind-try ";
  for (const auto& line : split(script, '\n'))
    if (line.rfind(opt, 0) == 0) out.push_back(line.substr(opt.size(), line.find(' ', opt.size()) - opt.size()));
  return out;
}

// Covers everything one key on one instance produces: the configuration, the session script, the
// stub, the keys-file line, the log file, the slot directory and the log messages.
TEST_F(RsyncFiles, OneInstanceGetsConfigurationScriptKeyLineAndLogFile) {
  rig::LogCapture logs;
  // The key text ends in "\n", so splitting it gives an empty second line. The log check at the
  // end expects "2 keys" with sizes len(kEd1) and 0.
  update({target("C.11", kEd1 + "\n")}, {current("C.11", W("C.11"))});

  // Configuration of the key; the empty last line is no key and gets nothing.
  const std::string head = "uid = 0\ngid = 0\nuse chroot = yes\n";
  EXPECT_EQ(read_file(conf(kEd1, "C.11")), head + module("C.11"));
  // The configuration is readable by its owner only.
  EXPECT_EQ(mode_of(conf(kEd1, "C.11")), 0600u);
  EXPECT_EQ(confs(), std::vector<std::string>{conf_name(kEd1, "C.11")});

  // Sandbox script of the key.
  const std::string C = conf(kEd1, "C.11");
  const std::string w = W("C.11");
  // The bwrap options in their expected order. The script hands them to printf '%s\0', which
  // writes them NUL-separated into $run/args for bwrap --args.
  const std::vector<std::string> lines = {"--new-session",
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
                                          "--bind \"$run/log\" /run/copy-log",
                                          "--bind-try " + w + " " + w,
                                          "--tmpfs /tmp",
                                          "--unshare-net",
                                          "--unshare-pid",
                                          "--unshare-ipc",
                                          "--unshare-uts",
                                          "--chdir /",
                                          "--json-status-fd 5"};
  // The expected session script. Its slot taker is replaced by TAKE and its awk program by READER,
  // whose behaviour other tests check. The script takes key, instance and host slots with limits
  // of 8, 16 and 128, starts the log reader and bwrap, and then watches the sandbox once per
  // second.
  std::string want =
      "#!/bin/bash\n"
      "if [ $# -ne 0 ]; then\n"
      "  echo \"copy access takes no arguments\" >&2\n"
      "  exit 2\n"
      "fi\n"
      "TAKEenter() {\n"
      "  local t r\n"
      "  for r in 1 2 3; do\n"
      "    exec {t}>>" + D_ + "copy_sessions/turnstile {gate}>>" + D_ + "copy_sessions/gate || return 1\n"
      "    perl -MFcntl=:flock -e 'alarm 30; my ($t, $g); open($t, \">>&=\", $ARGV[0]) && open($g, \">>&=\", $ARGV[1]) && flock($t, LOCK_EX) && flock($g, LOCK_SH) || exit 1; exit((stat $g)[3] ? 0 : 3)' \"$t\" \"$gate\"\n"
      "    r=$?\n"
      "    exec {t}>&-\n"
      "    [ $r -eq 0 ] && return 0\n"
      "    leave\n"
      "    [ $r -eq 3 ] || return 1\n"
      "  done\n"
      "  return 1\n"
      "}\n"
      "leave() { [ -z \"$gate\" ] || exec {gate}>&-; gate=; }\n"
      "names=(C.11)\n"
      "declare -A dir=([C.11]=" + w + ") at=()\n"
      "key_slot= instance_slot= host_slot= gate= charged= any=${names[0]}\n"
      "take key_slot " + D_ + "copy_sessions/" + kid(kEd1) + " 8\n"
      "if [ -z \"$key_slot\" ]; then\n"
      "  echo \"copy access: at most 8 copy sessions of this key run at once; try again when one has ended\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "for m in \"${names[@]}\"; do take instance_slot " + D_ + "copy_sessions/$m 16 && break; done\n"
      "if [ -z \"$instance_slot\" ]; then\n"
      "  echo \"copy access: at most 16 copy sessions of an instance run at once, and every instance of this key has that many; try again when one has ended\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "slot_of=$m\n"
      "take host_slot " + D_ + "copy_sessions/host 128\n"
      "if [ -z \"$host_slot\" ]; then\n"
      "  echo \"copy access: at most 128 copy sessions run at once on this host; try again when one has ended\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "exec 7>&2 2>/dev/null\n"
      "run=$(mktemp -d /run/ostrid-copy.XXXXXX) || exit 1\n"
      "trap 'rm -rf \"$run\"' EXIT\n"
      "mkfifo -m 0600 \"$run/log\" \"$run/reader\" \"$run/sandbox\" || exit 1\n"
      "exec 8<>\"$run/log\" 3<>\"$run/reader\" 6<\"$run/reader\" || exit 1\n"
      "reader() {\n"
      "  local m fd fds= awk=(awk)\n"
      "  for m in \"${names[@]}\"; do\n"
      "    { exec {fd}>>\"" + D_ + "instance_extra_logs/$m\"; } 2>/dev/null && fds=\"$fds $m=$fd\"\n"
      "  done\n"
      "  [ -x /usr/bin/mawk ] && awk=(/usr/bin/mawk -W interactive)\n"
      "  COPY_MODULES='C.11' COPY_LOGS=$fds exec \"${awk[@]}\" -v 'cap=1048576' 'READER'\n"
      "}\n"
      "reader <\"$run/log\" >\"$run/copied\" 6<&- 7>&- 8>&- {key_slot}>&- {instance_slot}>&- {host_slot}>&- &\n"
      "reader=$!\n"
      "exec 3>&-\n"
      "stat_of() {\n"
      "  local t\n"
      "  read -r t <\"/proc/$1/stat\" 2>/dev/null || return 1\n"
      "  f=(${t##*) })\n"
      "}\n"
      "conn=$PPID\n"
      "p=$PPID\n"
      "for _ in 1 2 3 4; do\n"
      "  read -r comm <\"/proc/$p/comm\" 2>/dev/null || break\n"
      "  case $comm in sshd|sshd-session) conn=$p; break ;; esac\n"
      "  stat_of \"$p\" || break\n"
      "  p=${f[1]}\n"
      "done\n"
      "stat_of \"$conn\" && born=${f[19]}\n"
      "alive() { stat_of \"$conn\" && [ \"${f[19]}\" = \"$born\" ]; }\n"
      "walk() {\n"
      "  local p t kids todo=(\"$init\")\n"
      "  procs=()\n"
      "  [ -n \"$init\" ] || return 0\n"
      "  while [ ${#todo[@]} -gt 0 ] && [ ${#procs[@]} -lt 64 ]; do\n"
      "    p=${todo[-1]}\n"
      "    unset 'todo[-1]'\n"
      "    procs+=(\"$p\")\n"
      "    for t in /proc/$p/task/*/children; do\n"
      "      kids=()\n"
      "      read -r -a kids <\"$t\"\n"
      "      todo+=(\"${kids[@]}\")\n"
      "    done\n"
      "  done 2>/dev/null\n"
      "}\n"
      "moved() {\n"
      "  local p l n=0\n"
      "  for p in \"${procs[@]}\"; do\n"
      "    while read -r l; do case $l in [rw]char:*) n=$((n + ${l#*: })) ;; esac; done <\"/proc/$p/io\"\n"
      "  done 2>/dev/null\n"
      "  moved=$n\n"
      "}\n"
      "busy() {\n"
      "  local now=${EPOCHREALTIME//[!0-9]/}\n"
      "  [ -n \"$init\" ] && [ $((now - sampled)) -ge 5000000 ] || return 0\n"
      "  sampled=$now\n"
      "  moved\n"
      "  [ \"$moved\" = \"$last\" ] || { last=$moved; since=$now; }\n"
      "  [ $((now - since)) -lt 600000000 ]\n"
      "}\n"
      "listed() { [ -n \"${dir[$1]}\" ] && [ -d \"${dir[$1]}\" ] && [ -e " + D_ + "" + kid(kEd1) + "_\"$1\"_bwrap.sh ]; }\n"
      "rooted() {\n"
      "  local m=${at[$1]}\n"
      "  [ -n \"$m\" ] && [ /proc/$1/root -ef \"${dir[$m]}\" ] && { listed \"$m\"; return; }\n"
      "  for m in \"${names[@]}\"; do\n"
      "    [ /proc/$1/root -ef \"${dir[$m]}\" ] && { at[$1]=$m; listed \"$m\"; return; }\n"
      "  done\n"
      "  [ -e /proc/$1/root ] || return 2\n"
      "  false\n"
      "}\n"
      "served() {\n"
      "  local p chose=\n"
      "  for p in \"${procs[@]:1}\"; do\n"
      "    [ /proc/$p/root -ef /proc/$init/root ] && continue\n"
      "    rooted \"$p\"\n"
      "    case $? in 0) chose=${at[$p]} ;; 1) return 1 ;; esac\n"
      "  done\n"
      "  if [ -z \"$chose\" ]; then\n"
      "    listed \"$any\" && return 0\n"
      "    for any in \"${names[@]}\"; do listed \"$any\" && return 0; done\n"
      "    any=${names[0]}\n"
      "    return 1\n"
      "  fi\n"
      "  [ -n \"$charged\" ] || charge \"$chose\"\n"
      "}\n"
      "charge() {\n"
      "  local old=$instance_slot\n"
      "  charged=1\n"
      "  [ \"$slot_of\" != \"$1\" ] || return 0\n"
      "  take instance_slot " + D_ + "copy_sessions/\"$1\" 16 || return 0\n"
      "  exec {old}>&-\n"
      "  slot_of=$1\n"
      "}\n"
      "register() {\n"
      "  local boot\n"
      "  stat_of \"$init\" && read -r boot </proc/sys/kernel/random/boot_id &&\n"
      "    printf '%s %s %s " + kid(kEd1) + "\\n' \"$init\" \"${f[19]}\" \"$boot\" >\"/proc/self/fd/$host_slot\"\n"
      "}\n"
      "printf '%s\\0' \\\n";
  // Each option is followed by " \" and a newline, so the shell reads them all as arguments of the
  // one printf.
  for (const auto& l : lines) want += l + " \\\n";
  want += ">\"$run/args\" || exit 1\n";
  want += "exec 5<>\"$run/sandbox\" 4<\"$run/sandbox\" {args}<\"$run/args\" || exit 1\n";
  want += "if ! enter; then\n";
  want += "  echo \"copy access: its files are being rewritten; try again\" >&7\n";
  want += "  exit 1\n";
  want += "fi\n";
  // Every descriptor the script holds, such as slots, the gate and pipes, is closed for bwrap.
  // Only standard input, standard output and the saved stderr on 2 reach rsync.
  want += "bwrap --args \"$args\" rsync --server --daemon --config=" + D_ + "" + kid(kEd1) + "_C.11_rsync.conf . <&0 2>&7 4<&- 6<&- 7>&- 8>&- {key_slot}>&- {instance_slot}>&- {host_slot}>&- {gate}>&- &\n";
  want += "sandbox=$!\n";
  want += "exec 5>&- {args}<&-\n";
  // Expected sandbox watch: while the status pipe stays open it kills bwrap once the connection
  // process is gone, no bytes were counted for 600 s, or a served check fails; then it waits for
  // bwrap and the reader, rotates logs over 16 MiB, and reports each copied module only if rsync
  // exited 0.
  want += "init= last= since=${EPOCHREALTIME//[!0-9]/} sampled=$since\n";
  want += "while read -r -t 1 -u 4 line; r=$?; [ $r -eq 0 ] || [ $r -gt 128 ]; do\n";
  want += "  case $line in *'\"child-pid\": '*) init=${line#*'\"child-pid\": '}; init=${init%%[!0-9]*}; register; leave ;; esac\n";
  want += "  walk\n";
  want += "  alive && busy && served && continue\n";
  want += "  kill -KILL %bwrap 2>/dev/null\n";
  want += "  break\n";
  want += "done\n";
  want += "leave\n";
  want += "wait \"$sandbox\"\n";
  want += "status=$?\n";
  want += "exec {key_slot}>&- {instance_slot}>&- {host_slot}>&-\n";
  want += "exec 4<&- 8>&-\n";
  want += "read -r -t 5 -u 6; [ $? -le 128 ] || kill -KILL %reader 2>/dev/null\n";
  want += "wait \"$reader\"\n";
  want += "logs=(\"${names[@]/#/" + D_ + "instance_extra_logs/}\")\n";
  want += "stat -c '%s %n' -- \"${logs[@]}\" >\"$run/sizes\"\n";
  want += "while read -r size f; do [ \"$size\" -le 16777216 ] || mv -f -- \"$f\" \"$f.1\"; done <\"$run/sizes\"\n";
  want += "if [ \"$status\" -eq 0 ]; then\n";
  want += "  while read -r module; do\n";
  want += "    case \"$module\" in\n";
  want += "      C.11) python3 " + root_ + "/report_copy_success.py \"$module\" 2>&7 || true ;;\n";
  want += "    esac\n";
  want += "  done <\"$run/copied\"\n";
  want += "fi\n";
  // The log reader's program (its behaviour: TransferLog below) in place.
  std::string text = read_file(session(kEd1));
  // log_reader finds the awk program between fixed markers. The assert makes sure it was found,
  // because find("") would match at position 0 and the replace would then corrupt the text.
  const std::string reader = log_reader(text);
  ASSERT_NE(reader, "");
  text.replace(text.find(reader), reader.size(), "READER");
  // The slot taker's text (its behaviour: the session bounds of the copy
  // access tests) in place.
  const size_t take_at = text.find("take() {\n"), take_end = text.find("\n}\n", take_at);
  ASSERT_NE(take_end, std::string::npos);
  text.replace(take_at, take_end + 3 - take_at, "TAKE");
  EXPECT_EQ(text, want);
  // The session script must be executable, because every stub execs it.
  EXPECT_EQ(mode_of(session(kEd1)), 0755u);
  EXPECT_EQ(sessions(), std::vector<std::string>{session_name(kEd1)});
  // The forced command of the key on the instance runs it.
  EXPECT_EQ(read_file(script(kEd1, "C.11")), "#!/bin/bash\nexec " + session(kEd1) + " \"$@\"\n");
  EXPECT_EQ(mode_of(script(kEd1, "C.11")), 0755u);
  EXPECT_EQ(scripts(), std::vector<std::string>{script_name(kEd1, "C.11")});

  // Keys file: the forced command and the key, 0644 (sshd reads it as the
  // account that logs in).
  EXPECT_EQ(read_file(keys_), "command=\"sudo " + script(kEd1, "C.11") + "\",restrict " +
                                  "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINUbE38KuQTC0Rt1dA6HqIUc7jZC/L1kWLT9KPMWjwEQ\n");
  // 0644 because sshd reads the keys file as the account that logs in, not as root.
  EXPECT_EQ(mode_of(keys_), 0644u);

  // The log the reader appends to exists, before any session. Only root
  // reads it.
  EXPECT_TRUE(exists(L("C.11")));
  EXPECT_EQ(read_file(L("C.11")), "");
  EXPECT_EQ(mode_of(L("C.11")), 0600u);
  // The log directory is closed to everyone but its owner, like the logs themselves.
  EXPECT_EQ(mode_of(D_ + "instance_extra_logs"), 0700u);
  // The session slots are root's alone, made by the sessions; the gate
  // the update closed stays.
  EXPECT_EQ(mode_of(D_ + "copy_sessions"), 0700u);
  // The update creates only the gate and the turnstile. Slot files appear when sessions take
  // slots.
  EXPECT_EQ(dir_names(D_ + "copy_sessions"), (std::vector<std::string>{"gate", "turnstile"}));
  for (const char* f : {"gate", "turnstile"}) EXPECT_EQ(mode_of(D_ + "copy_sessions/" + f), 0600u) << f;

  // The update's log names the writable path it used and the number of instances it appended keys
  // for.
  EXPECT_THAT(logs.text(), HasSubstr("C.11 path: " + w));
  EXPECT_THAT(logs.text(), HasSubstr("append_rsync_keys 1 conts"));
  // The counts include the empty last line, which has size 0.
  EXPECT_THAT(logs.text(), HasSubstr("append_rsync_keys C.11 2 keys sizes: " + std::to_string(kEd1.size()) + " 0 "));
  // No temporary file stays behind.
  for (const auto& n : dir_names(D_)) EXPECT_THAT(n, Not(HasSubstr(".tmp-")));
}

// Logs an earlier release left readable to all are made root's alone.
TEST_F(RsyncFiles, LogsOthersCouldReadAreMadePrivate) {
  // The directory and the log are chmodded after being made, because the umask may have masked the
  // requested modes, and the test needs exactly 0755 and 0644.
  ASSERT_EQ(::mkdir((D_ + "instance_extra_logs").c_str(), 0755), 0);
  rig::write_file(L("C.13"), "old output\n");
  ASSERT_EQ(::chmod(L("C.13").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((D_ + "instance_extra_logs").c_str(), 0755), 0);
  update({target("C.13", kEd1)}, {current("C.13", W("C.13"))});
  EXPECT_EQ(mode_of(L("C.13")), 0600u);
  EXPECT_EQ(mode_of(D_ + "instance_extra_logs"), 0700u);
  // Only the mode changes; earlier output is kept.
  EXPECT_EQ(read_file(L("C.13")), "old output\n");
}

// The fixture's helpers build names from root_ + "/data/". Passing the directory without its slash
// must still name those same files, not files like "data<id>...".
TEST_F(RsyncFiles, DataDirectoryWithoutTrailingSlashNamesTheSameFiles) {
  tarn::update_rsync({target("C.12", kEd1)}, {current("C.12", W("C.12"))}, keys_, root_ + "/data");
  EXPECT_EQ(read_file(keys_), key_line(kEd1, "C.12"));
  EXPECT_TRUE(exists(script(kEd1, "C.12")));
}

// One record per way an instance is not served, beside C.21, which is. Only C.21's key reaches the
// keys file.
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
          current("C.29", W("C.29")),               // no target: no key, nothing
          current("X.24", W("X.24")),               // not an instance name
          current("C.25", ""),                      // no writable path
          current("C.26", "relative/path"),
          current("C.27", root_ + "/upper/../etc"),
          current("C.28", root_ + "/up per"),
      });
  // The keys file holds C.21's line only. The others get nothing, even though most of their
  // targets carry kEd1.
  EXPECT_EQ(read_file(keys_), key_line(kEd2, "C.21"));
  EXPECT_EQ(scripts(), std::vector<std::string>{script_name(kEd2, "C.21")});
  EXPECT_EQ(confs(), std::vector<std::string>{conf_name(kEd2, "C.21")});
  EXPECT_FALSE(exists(L("C.29")));
  // A rejected name, and each unusable writable path (empty, relative, holding "..", holding a
  // space), gets its own log line.
  EXPECT_THAT(logs.text(), HasSubstr("rejected instance name X.24"));
  for (const char* n : {"C.25", "C.26", "C.27", "C.28"})
    EXPECT_THAT(logs.text(), HasSubstr(std::string(n) + " has no usable writable path"));
  // VMs are skipped without a log line.
  EXPECT_THAT(logs.text(), Not(HasSubstr("C.20")));

  // A VM label of another value is a container.
  Container not_vm = current("C.20", W("C.20"));
  not_vm.labels_["tarn.vm.is_vm"] = "n";
  update({target("C.20", kEd1)}, {not_vm});
  EXPECT_EQ(read_file(keys_), key_line(kEd1, "C.20"));
}

TEST_F(RsyncFiles, LinesThatAreNoKeyAreLoggedAndGetNothing) {
  rig::LogCapture logs;
  update({target("C.30", "abcd\nabcde\n" + kEd1 + "\ncommand=\"id\" " + kEd2 + "\n" + kEd2 + "\r\n")},
         {current("C.30", W("C.30"))});
  // Only the plain key gets a configuration, a script and a key line.
  EXPECT_EQ(read_file(keys_), key_line(kEd1, "C.30"));
  EXPECT_EQ(scripts(), std::vector<std::string>{script_name(kEd1, "C.30")});
  EXPECT_EQ(confs(), std::vector<std::string>{conf_name(kEd1, "C.30")});
  // One warning per refused line longer than 4 characters, with its number;
  // none for the 4-character line or the empty last one.
  const std::string text = logs.text();
  for (const char* n : {"2", "4", "5"}) {
    const std::string line = std::string("C.30 key line ") + n + " is not a plain public key";
    // find equal to rfind means the warning appears exactly once.
    EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once: " << line;
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, Not(HasSubstr("key line 1 ")));
  EXPECT_THAT(text, Not(HasSubstr("key line 3 ")));
  EXPECT_THAT(text, Not(HasSubstr("key line 6 ")));
}

// An instance is served its first 100 key lines: lines of 4 characters or
// fewer count for nothing, and only key lines past the 100th are left out,
// logged once with their count.
TEST_F(RsyncFiles, AnInstanceIsServedItsFirstHundredKeyLines) {
  std::vector<std::string> keys;
  for (unsigned n = 0; n < 102; ++n) {
    // 32 bytes of 0x11 whose first byte is n give 102 distinct ed25519 keys, with 102 distinct
    // ids.
    std::string point(32, '\x11');
    point[0] = static_cast<char>(n);
    keys.push_back(creat_test::line_of_fields({"ssh-ed25519", point}));
  }
  // Joins the first n keys, each followed by a newline and by `between`.
  auto text_of = [&](size_t n, const std::string& between) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += keys[i] + "\n" + between;
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    size_t served;
    std::string said;  // the log line, "" for none
  } cases[] = {
      {"100 key lines", text_of(100, ""), 100, ""},
      {"100 key lines among short ones", "abcd\n\n" + text_of(100, "\nab\n") + "xyz\n", 100, ""},
      {"101 key lines", text_of(101, ""), 100, "C.31 has 1 key lines past the first 100, not served"},
      {"102 key lines, one a bad line", text_of(100, "") + "not a key\n" + keys[101], 100,
       "C.31 has 2 key lines past the first 100, not served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::LogCapture logs;
    update({target("C.31", c.text)}, {current("C.31", W("C.31"))});
    const std::string text = read_file(keys_);
    // Each keys-file line ends in one newline, so counting newlines counts the lines served.
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.served);
    EXPECT_EQ(scripts().size(), c.served);
    // The 100th key (index 99) is served and the 101st (index 100) is not, so the limit is taken
    // in text order.
    EXPECT_NE(text.find(key_part(keys[99])), std::string::npos);
    EXPECT_EQ(text.find(key_part(keys[100])), std::string::npos);
    if (c.said.empty())
      EXPECT_THAT(logs.text(), Not(HasSubstr("past the first")));
    else
      EXPECT_THAT(logs.text(), HasSubstr(c.said));
  }
}

// What update_rsync grants: one keys-file line per distinct key (type and
// blob), granting exactly the instances that carry it, whatever the comments.
TEST_F(RsyncFiles, OneLinePerKeyGrantingExactlyItsCarriers) {
  // A line carrying kEd2's key part whose old line id equals kEd1's. The assert makes sure the
  // collision holds before the cases rely on it.
  const std::string forged = creat_test::line_colliding_with(key_part(kEd2), kEd1);
  ASSERT_EQ(creat_test::old_line_id(forged), creat_test::old_line_id(kEd1));
  // A key and the instances expected to carry it, in record order; the last carrier names the
  // configuration.
  struct Grant {
    std::string key;  // a line of the key
    std::vector<std::string> carriers;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> instances;  // name, key text
    std::vector<Grant> want;
  };
  const std::vector<Case> cases = {
      {"same key, other comments: one line, both modules",
       {{"C.40", kEd1}, {"C.41", key_part(kEd1) + " copied by C.41"}},
       {{kEd1, {"C.40", "C.41"}}}},
      {"different keys: nothing shared", {{"C.42", kEd1}, {"C.43", kEd2}}, {{kEd1, {"C.42"}}, {kEd2, {"C.43"}}}},
      {"same key twice in one record",
       {{"C.44", kEd1 + "\n" + key_part(kEd1) + " again\n" + kEd1}},
       {{kEd1, {"C.44"}}}},
      {"comment crafted to the old id of another line: served apart",
       {{"C.45", kEd1}, {"C.46", forged}},
       {{kEd1, {"C.45"}}, {kEd2, {"C.46"}}}},
      {"the crafted line first in the list", {{"C.46", forged}, {"C.45", kEd1}}, {{kEd2, {"C.46"}}, {kEd1, {"C.45"}}}},
      {"a copy of another's key beside one's own",
       {{"C.47", kEd1}, {"C.48", kEd2 + "\n" + key_part(kEd1) + " c@x"}},
       {{kEd1, {"C.47", "C.48"}}, {kEd2, {"C.48"}}}},
      {"three keys, one carried by all",
       {{"C.49", kRsa + "\n" + kEd1}, {"C.50", kEcdsa + "\n" + kEd1}, {"C.51", kEd1 + "\n"}},
       {{kRsa, {"C.49"}}, {kEcdsa, {"C.50"}}, {kEd1, {"C.49", "C.50", "C.51"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Container> targets, currents;
    // Every named instance gets both a target with its key text and a current record with its
    // writable path.
    for (const auto& [name, keys] : c.instances) {
      targets.push_back(target(name, keys));
      currents.push_back(current(name, W(name)));
    }
    update(targets, currents);

    std::map<std::string, std::string> want_lines;  // by key id
    std::vector<std::string> want_confs, want_scripts, want_sessions;
    for (const auto& g : c.want) {
      // The configuration and the keys-file line are named after the key's last carrier. For C.40
      // and C.41 sharing kEd1, that gives <id>_C.41_rsync.conf and a forced command to the C.41
      // stub.
      const std::string owner = g.carriers.back();
      want_lines[kid(g.key)] = key_line(g.key, owner);
      want_confs.push_back(conf_name(g.key, owner));
      // The key's one configuration holds the global head, then one module per carrier in carrier
      // order.
      std::string text = "uid = 0\ngid = 0\nuse chroot = yes\n";
      std::vector<std::string> bound;
      for (const auto& n : g.carriers) {
        text += module(n);
        want_scripts.push_back(script_name(g.key, n));
        bound.push_back(W(n));
        // Every carrier has its log file, whichever key it shares.
        EXPECT_TRUE(exists(L(n))) << n;
      }
      EXPECT_EQ(read_file(conf(g.key, owner)), text);
      // The key's one session script binds exactly the carriers, runs the
      // key's one configuration and reports the carriers' modules copied
      // to; every carrier's forced command runs it.
      std::string modules;
      // Joins the carriers with '|' into the case pattern that the script reports copies for, such
      // as "C.49|C.50|C.51".
      for (const auto& n : g.carriers) modules += (modules.empty() ? "" : "|") + n;
      const std::string s = read_file(session(g.key));
      EXPECT_EQ(binds(s), bound);
      EXPECT_THAT(s, HasSubstr("--config=" + conf(g.key, owner) + " . <&0 "));
      EXPECT_THAT(s, HasSubstr("      " + modules + ") python3 " + root_ + "/report_copy_success.py \"$module\""));
      want_sessions.push_back(session_name(g.key));
      for (const auto& n : g.carriers)
        EXPECT_EQ(read_file(script(g.key, n)), "#!/bin/bash\nexec " + session(g.key) + " \"$@\"\n") << n;
    }
    std::string want_keys;
    // want_lines is keyed by id, so the expected keys file is sorted by key id.
    for (const auto& [id, line] : want_lines) want_keys += line;
    EXPECT_EQ(read_file(keys_), want_keys);
    // confs() and scripts() list names sorted, so the expected lists are sorted too.
    std::sort(want_confs.begin(), want_confs.end());
    std::sort(want_scripts.begin(), want_scripts.end());
    EXPECT_EQ(confs(), want_confs);
    EXPECT_EQ(scripts(), want_scripts);
    std::sort(want_sessions.begin(), want_sessions.end());
    EXPECT_EQ(sessions(), want_sessions);
  }
}

// Two targets share the name C.60. The keys file must hold the second one's four keys, sorted by
// id.
TEST_F(RsyncFiles, KeysFileOrderedByKeyIdAndLastTargetWins) {
  const std::string keys[] = {kEd1, kEd2, kEcdsa, kRsa};
  update({target("C.60", "old"), target("C.60", kEd1 + "\n" + kEd2 + "\n" + kEcdsa + "\n" + kRsa)},
         {current("C.60", W("C.60"))});
  std::vector<std::pair<std::string, std::string>> sorted;
  // Pairs sort by id first, so the expected file follows the ids and not the order of the text.
  for (const auto& k : keys) sorted.push_back({kid(k), k});
  std::sort(sorted.begin(), sorted.end());
  std::string want;
  for (const auto& [id, k] : sorted) want += key_line(k, "C.60");
  EXPECT_EQ(read_file(keys_), want);
}

// Each update removes the configurations and scripts that no served key and
// instance needs, and nothing else of the data directory.
TEST_F(RsyncFiles, FilesNoLongerNeededGoOthersStay) {
  // Files of the data directory that are not copy access's own.
  const std::vector<std::string> others = {
      "override_C.70",                                           // SSH-key override of another tool
      "protected_instances/" + script_name(kEd1, "C.70"),        // below a subdirectory
      "C.71/vm.log",                                             // a VM log directory
      "mnt/" + conf_name(kEd1, "C.70"),                          //
      "notes_C.70_rsync.conf",                                   // not a key id
      conf_name(kEd1, "C.70") + ".bak",                          //
      kid(kEd1) + "_X.70_bwrap.sh",                              // not an instance name
  };
  // The directory part runs up to and including the last '/'. For a name without one, rfind gives
  // npos, npos + 1 wraps to 0, and mkdir -p runs on the existing data directory.
  for (const auto& f : others) {
    rig::sh("mkdir -p '" + D_ + f.substr(0, f.rfind('/') + 1) + "'");
    rig::write_file(D_ + f, "keep\n");
  }
  // Files of an earlier release, named by the decimal line id.
  const std::string old_conf = std::to_string(creat_test::old_line_id(kEd1)) + "_C.70_rsync.conf";
  const std::string old_script = std::to_string(creat_test::old_line_id(kEd1)) + "_C.70_bwrap.sh";
  rig::write_file(D_ + old_conf, "uid = 0\n");
  rig::write_file(D_ + old_script, "#!/bin/bash\n");

  rig::LogCapture logs;
  const std::vector<Container> both = {current("C.70", W("C.70")), current("C.71", W("C.71")),
                                       current("C.72", W("C.72"))};
  // kEd1 is carried by C.70 and C.72, so its configuration is named after C.72. C.71 carries two
  // keys and gets two configurations, which makes 3 configurations in all.
  update({target("C.70", kEd1), target("C.71", kEd2 + "\n" + kEcdsa), target("C.72", kEd1)}, both);
  EXPECT_FALSE(exists(D_ + old_conf));
  EXPECT_FALSE(exists(D_ + old_script));
  EXPECT_THAT(logs.text(), HasSubstr(old_script + " is no longer needed, removing it"));
  std::vector<std::string> want = {conf_name(kEd1, "C.72"), conf_name(kEd2, "C.71"), conf_name(kEcdsa, "C.71")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(confs(), want);
  // The stubs are kEd1 for C.70 and for C.72, plus kEd2 and kEcdsa for C.71, which makes 4. There
  // is one session script per key, which makes 3.
  EXPECT_EQ(scripts().size(), 4u);
  EXPECT_EQ(sessions().size(), 3u);

  // C.72, the last carrier of kEd1, is gone: the configuration is named
  // after C.70 now, and nothing of C.72 stays.
  update({target("C.70", kEd1), target("C.71", kEd2 + "\n" + kEcdsa)}, {both[0], both[1]});
  for (const auto& n : dir_names(D_)) EXPECT_THAT(n, Not(HasSubstr("C.72"))) << n;
  EXPECT_TRUE(exists(conf(kEd1, "C.70")));
  EXPECT_EQ(read_file(keys_).find("C.72"), std::string::npos);

  // C.71 drops a key: that key's files go, the other key's stay.
  update({target("C.70", kEd1), target("C.71", kEd2)}, {both[0], both[1]});
  EXPECT_FALSE(exists(conf(kEcdsa, "C.71")));
  EXPECT_FALSE(exists(script(kEcdsa, "C.71")));
  EXPECT_FALSE(exists(session(kEcdsa)));
  EXPECT_TRUE(exists(script(kEd2, "C.71")));
  EXPECT_TRUE(exists(session(kEd2)));

  // C.70 is gone, and then every instance.
  update({target("C.70", kEd1), target("C.71", kEd2)}, {both[1]});
  EXPECT_EQ(confs(), std::vector<std::string>{conf_name(kEd2, "C.71")});
  EXPECT_EQ(scripts(), std::vector<std::string>{script_name(kEd2, "C.71")});
  EXPECT_EQ(read_file(keys_), key_line(kEd2, "C.71"));
  // With nothing served, the keys file stays, empty, at 0644.
  update({}, {});
  EXPECT_TRUE(exists(keys_));
  EXPECT_EQ(read_file(keys_), "");
  EXPECT_EQ(mode_of(keys_), 0644u);
  EXPECT_TRUE(confs().empty() && scripts().empty() && sessions().empty()) << ::testing::PrintToString(dir_names(D_));

  // What is not copy access's own is all still there; so are the logs.
  for (const auto& f : others) EXPECT_EQ(read_file(D_ + f), "keep\n") << f;
  // An instance's log stays after the instance goes.
  EXPECT_TRUE(exists(L("C.70")));
  EXPECT_TRUE(exists(L("C.72")));
}

// The session slots of a key that is no longer served go with it, and so do
// those of an instance that carries no served key any more, but not while a
// session holds one; the host's stay.
TEST_F(RsyncFiles, SessionSlotsOfKeysNoLongerServedGoUnlessHeld) {
  update({target("C.32", kEd1), target("C.33", kEd2)}, {current("C.32", W("C.32")), current("C.33", W("C.33"))});
  const std::string slots = D_ + "copy_sessions/";
  // Slot files are named <key id>.<n>, <instance>.<n> and host.<n>. "notes" follows none of these
  // forms.
  for (const auto& f : {kid(kEd1) + ".1", kid(kEd1) + ".2", kid(kEd2) + ".1", kid(kEd2) + ".2", std::string("C.32.1"),
                        std::string("C.33.1"), std::string("C.33.16"), std::string("host.1"), std::string("notes")})
    rig::write_file(slots + f, "");
  std::vector<int> held;
  // Each held slot stands for a running session. flock LOCK_EX on it must keep the update from
  // removing it.
  for (const auto& f : {kid(kEd2) + ".1", std::string("C.33.16")}) {
    held.push_back(::open((slots + f).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.back(), 0);
    ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
  }
  // C.33 is still listed, but carries no key.
  update({target("C.32", kEd1)}, {current("C.32", W("C.32")), current("C.33", W("C.33"))});
  // kEd2 is no longer served: its .2 goes and its held .1 stays. C.33 carries no key: its .1 goes
  // and its held .16 stays. The host's slot and "notes" stay.
  EXPECT_EQ(dir_names(slots), (std::vector<std::string>{"C.32.1", "C.33.16", kid(kEd1) + ".1", kid(kEd1) + ".2",
                                                        kid(kEd2) + ".1", "gate", "host.1", "notes", "turnstile"}));
  // Closing the descriptors releases the locks, so the next update removes the two slots it kept.
  for (int fd : held) ::close(fd);
  update({target("C.32", kEd1)}, {current("C.32", W("C.32"))});
  EXPECT_EQ(dir_names(slots), (std::vector<std::string>{"C.32.1", kid(kEd1) + ".1", kid(kEd1) + ".2", "gate", "host.1",
                                                        "notes", "turnstile"}));
}

TEST_F(RsyncFiles, UnchangedFilesAreNotRewrittenChangedOnesAre) {
  // The first update writes the files; the second gets the same input.
  update({target("C.80", kEd1)}, {current("C.80", W("C.80"))});
  struct stat a, b;
  ASSERT_EQ(::stat(keys_.c_str(), &a), 0);
  update({target("C.80", kEd1)}, {current("C.80", W("C.80"))});
  ASSERT_EQ(::stat(keys_.c_str(), &b), 0);
  // The same inode shows the unchanged file was left in place rather than replaced.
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
  // After the update the script's name is a regular file again, not a link.
  EXPECT_TRUE(S_ISREG(s.st_mode));
}

// The daemon rewrites copy access when what it is made of differs from what
// the last rewrite was given: an instance came, went or moved, lost its
// target or its keys changed; VMs, which are not served, targets without an
// instance and the order count for nothing.
TEST_F(RsyncFiles, RewrittenWhenAnInstanceOrItsKeysChanged) {
  // Every case starts from the same rewrite of C.85 and C.86, which both carry kEd1, and asks
  // whether a listing with its targets differs from it.
  const Container a = current("C.85", W("C.85")), b = current("C.86", W("C.86"));
  const std::vector<Container> given = {target("C.85", kEd1), target("C.86", kEd1)};
  struct Case {
    const char* what;
    std::vector<Container> listing;
    bool changed;
    std::vector<Container> targets;
  } cases[] = {
      {"the same", {a, b}, false, given},
      {"another order", {b, a}, false, {given[1], given[0]}},
      {"a VM besides", {a, b, current("C.87", W("C.87"), /*vm=*/true)}, false, given},
      {"a target without an instance besides", {a, b}, false, {given[0], given[1], target("C.87", kEd2)}},
      {"one gone", {a}, true, given},
      {"all gone", {}, true, given},
      {"a new one", {a, b, current("C.87", W("C.87"))}, true, given},
      {"one at another path", {a, current("C.86", W("C.88"))}, true, given},
      {"one no target any more", {a, b}, true, {given[0]}},
      {"a key removed from one", {a, b}, true, {given[0], target("C.86", "")}},
      {"another key on one", {a, b}, true, {given[0], target("C.86", kEd2)}},
      {"a key added to one", {a, b}, true, {given[0], target("C.86", kEd1 + "\n" + kEd2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new CopyAccessRewrites for each case, so each comparison is against this one rewrite only.
    tarn::CopyAccessRewrites rewrites;
    rewrites.rewrite(given, {a, b}, keys_, D_);
    EXPECT_EQ(rewrites.listing_changed(c.targets, c.listing), c.changed);
  }
}

// The space makes the data directory unusable, so no file is written there and the keys file is
// never created.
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
  // The test holds the update lock itself: a FileLock on the keys file's ".lock", taken with a 0
  // ms wait.
  tarn::FileLock other(keys_ + ".lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(other.held());
  rig::LogCapture logs;
  auto t0 = std::chrono::steady_clock::now();
  update({target("C.91", kEd2)}, {current("C.91", W("C.91"))});
  auto waited = std::chrono::steady_clock::now() - t0;
  // 4900 ms leaves a margin below five seconds for clock granularity.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  // While the lock is held elsewhere, the keys file stays as it was and the new key gets no stub.
  EXPECT_EQ(read_file(keys_), before);
  EXPECT_FALSE(exists(script(kEd2, "C.91")));
  EXPECT_THAT(logs.text(), HasSubstr("held elsewhere, skipped"));
}

TEST_F(RsyncFiles, AKeysFileInAMissingDirectoryIsSkippedAtOnceSayingWhy) {
  // The keys file's directory does not exist, so its lock file cannot be created.
  const std::string keys = root_ + "/no-ssh-yet/authorized_keys";
  rig::LogCapture logs;
  tarn::update_rsync({target("C.92", kEd1)}, {current("C.92", W("C.92"))}, keys, D_);
  EXPECT_FALSE(exists(keys));
  EXPECT_TRUE(scripts().empty());
  // The open of the lock fails with ENOENT and the update gives up at once instead of waiting five
  // seconds.
  EXPECT_THAT(logs.text(), HasSubstr("cannot open " + keys + ".lock: No such file or directory, skipped"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("held elsewhere")));
}

// Alternates between two key sets while a second thread reads the keys file, and fails on any read
// that is neither whole text.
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
  // An empty text_a could not be told apart from a truncated file.
  ASSERT_NE(text_a, "");

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::string seen_bad;
  std::thread reader([&] {
    while (!stop) {
      std::string t = read_file(keys_);
      ++reads;
      // bad++ == 0 is true only for the first bad read, so seen_bad keeps that one.
      if (t != text_a && t != text_b && bad++ == 0) seen_bad = t;
    }
  });
  // Even i writes targets_b and odd i writes targets_a. The last, i = 49, writes targets_a, which
  // is what the final check expects.
  for (int i = 0; i < 50; ++i) update(i % 2 ? targets_a : targets_b, currents);
  // Let the reader see the last state at least once.
  int until = reads + 1;
  while (reads < until) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "read: [" << seen_bad << "]";
  // At least one read must have happened, or the check on bad proves nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(read_file(keys_), text_a);
}

}  // namespace
