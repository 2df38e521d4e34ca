/*
 * Tests the process runners of foundation/exec.h. The shell runners cexec and cexec_ return
 * standard output and can stream it to a callback in pieces, acexec and aexec_prog start a command
 * without waiting, and execvp_checked_, execvp_ and pipe_exec run an argument vector. Each test
 * gets a fresh temporary directory, and TearDown reaps children left by the runners that do not
 * wait before removing it. LogCapture gathers what the runners log, so tests can count lines and
 * check that a secret registered with add_log_secret shows only as ***. Results of commands that
 * run on after the call are awaited by polling until a file exists; the child writes a .tmp file
 * and renames it into place, so a half-written file is never read.
 */
#include "foundation/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/redact.h"
#include "tests/foundation/runner_support.h"
#include "tests/support/rig.h"

namespace {

using runner_test::LogCapture;

// One call of a stream callback: the piece offered and the number passed with it. The tests show
// that number is 0 on the first offer and on the final re-offer of a refused piece.
struct Offer {
  std::string piece;
  double last_accepted;
};

class Exec : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rig::temp_dir("exec");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // Children must be reaped before the directory goes, since a child may still be writing into
    // it.
    runner_test::ScopedSigchld::reap_all();
    rig::sh("rm -rf '" + dir_ + "'");
  }
  std::string dir_;
};

// ---- shell runners ----

TEST_F(Exec, EmptyCommandRunsNothingAndLogsNothing) {
  // Neither the quiet nor the verbose form starts a shell or logs anything for an empty command.
  LogCapture log;
  EXPECT_EQ(tarn::cexec("", false), "");
  EXPECT_EQ(tarn::cexec("", true), "");
  EXPECT_EQ(log.text(), "");
}

// Redirections apply left to right. In the second command stdout first points at stderr, so the
// later 2>&1 leaves both on stderr. Only the grouped form, whose stderr joins the pipe, shows
// "err".
TEST_F(Exec, CexecReadsStandardOutputOnly) {
  EXPECT_EQ(tarn::cexec("echo out; echo err >&2", false), "out\n");
  EXPECT_EQ(tarn::cexec("echo out; echo err >&2 2>&1", false), "out\n");
  EXPECT_EQ(tarn::cexec("{ echo out; echo err >&2; } 2>&1", false), "out\nerr\n");
}

// The sizes add up to what was printed. For example, 3000 'x' plus a newline is 3001 bytes, split
// as 1023 + 1023 + 955. 1600 two-byte characters plus a newline is 3201 bytes, split as 3 × 1022 +
// 135. After a NUL the rest of its line is dropped, so "ab\0cd\n" yields the piece "ab" and the
// result "abef\n".
TEST_F(Exec, PiecesAreLinesOfAtMost1023BytesCutAtNul) {
  std::string two_byte;
  for (int i = 0; i < 1600; ++i) two_byte += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string script;
    std::string result;
    std::vector<size_t> sizes;
  } cases[] = {
      {"long line", "head -c 3000 /dev/zero | tr '\\0' x; echo", std::string(3000, 'x') + "\n", {1023, 1023, 955}},
      // 1023 bytes would end inside a character: its start leads the next.
      {"long line of two-byte characters", "printf '\xC3\xA9%.0s' $(seq 1600); echo", two_byte + "\n",
       {1022, 1022, 1022, 135}},
      {"lines", "printf 'a\\nbb\\n'", "a\nbb\n", {2, 3}},
      {"no newline at end", "printf 'a\\nb'", "a\nb", {2, 1}},
      {"nul byte", "printf 'ab\\0cd\\nef\\n'", "abef\n", {2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> sizes;
    tarn::stream_fn cb = [&](const std::string& piece, double) {
      sizes.push_back(piece.size());
      return true;
    };
    EXPECT_EQ(cexec_(c.script.c_str(), deflog_t(), cb), c.result) << c.name;
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

// The callback accepts "a\n" and refuses the rest. The trace is: "a" is offered with 0; "b" is
// offered with a positive time; "c" is offered with that same time, because nothing was accepted
// in between; "c", the last refused piece, is offered once more with 0. The returned text still
// holds every line.
TEST_F(Exec, RefusedPieceIsOfferedAgainWithZeroTime) {
  std::vector<Offer> offers;
  tarn::stream_fn cb = [&](const std::string& piece, double last) {
    offers.push_back({piece, last});
    return offers.size() == 1;  // accept only the first
  };
  EXPECT_EQ(cexec_("printf 'a\\nb\\nc\\n'", deflog_t(), cb), "a\nb\nc\n");
  ASSERT_EQ(offers.size(), 4u);
  EXPECT_EQ(offers[0].last_accepted, 0.0);
  EXPECT_GT(offers[1].last_accepted, 0.0);
  EXPECT_EQ(offers[1].last_accepted, offers[2].last_accepted);  // nothing accepted in between
  EXPECT_EQ(offers[3].piece, "c\n");                            // the last refused one
  EXPECT_EQ(offers[3].last_accepted, 0.0);
}

// A default-constructed stream_fn is treated like no callback at all, and the output is still
// returned.
TEST_F(Exec, EmptyCallbackCountsAsNone) {
  EXPECT_EQ(cexec_("echo x", deflog_t(), tarn::stream_fn()), "x\n");
}

// The secret is replaced by *** in the logged command line. The "{}" must reach the log unchanged.
// Verbose mode adds exactly one [trace] line for the output. The secret never appears anywhere in
// the log.
TEST_F(Exec, QuietLogsTheCommandVerboseAlsoTheOutput) {
  tarn::add_log_secret("exec-secret-7731");
  struct Case {
    bool verbose;
    size_t output_lines;
  } cases[] = {{false, 0}, {true, 1}};
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(tarn::cexec("echo exec-secret-7731 visible-{}", c.verbose), "exec-secret-7731 visible-{}\n");
    EXPECT_EQ(log.count("cexec_: echo *** visible-{}"), 1u) << log.text();
    EXPECT_EQ(log.count("[trace]"), c.output_lines) << log.text();
    EXPECT_EQ(log.text().find("exec-secret-7731"), std::string::npos) << log.text();
  }
}

TEST_F(Exec, AcexecReturnsAtOnceAndTheChildLogsTheResult) {
  std::string fifo = dir_ + "/fifo";
  std::string out = dir_ + "/out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  LogCapture log;
  // The command cannot finish before we open the FIFO, so a runner that
  // waited would never return.
  tarn::acexec("cat " + fifo + " > " + out + ".tmp; mv " + out + ".tmp " + out + "; echo finished");
  // The command is logged by the caller before the FIFO is written.
  EXPECT_EQ(log.count("acexec: cat "), 1u);
  {
    // Closing the writer at the end of this block gives cat its end of file, so the command can
    // finish.
    std::ofstream w(fifo);
    w << "payload";
  }
  ASSERT_TRUE(runner_test::eventually([&] { return ::access(out.c_str(), F_OK) == 0; }));
  EXPECT_EQ(runner_test::read_file(out), "payload");
}

TEST_F(Exec, AcexecChildFeedsTheCallback) {
  std::string out = dir_ + "/pieces";
  // out is captured by value, and the callback reports through a file, because the test checks its
  // effects only by reading that file. The 8 bytes awaited are "[a\n]" and "[b\n]", one bracketed
  // pair per line.
  tarn::stream_fn cb = [out](const std::string& piece, double) {
    std::ofstream(out, std::ios::app) << "[" << piece << "]";
    return true;
  };
  acexec("printf 'a\\nb\\n'", get_deflog(), cb);
  ASSERT_TRUE(runner_test::eventually([&] { return runner_test::read_file(out).size() == 8; }));
  EXPECT_EQ(runner_test::read_file(out), "[a\n][b\n]");
}

// ---- argument-vector runners ----

TEST_F(Exec, ExecvpCheckedCases) {
  std::string bin = dir_ + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  std::ofstream(bin + "/only-here") << "#!/bin/sh\necho found-on-added-path\n";
  ::chmod((bin + "/only-here").c_str(), 0755);
  // Both a missing program and an empty vector give exit code 1 and this text.
  const std::string missing = "execvp: No such file or directory\n";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    int code;
    std::string output;
  } cases[] = {
      {"status and stderr", {"sh", "-c", "echo err >&2; exit 2"}, {}, 2, "err\n"},
      {"both streams in order", {"sh", "-c", "echo a; echo b >&2; echo c"}, {}, 0, "a\nb\nc\n"},
      {"killed", {"sh", "-c", "kill -KILL $$"}, {}, 137, ""},
      {"missing program", {"no-such-program-ostrid"}, {}, 1, missing},
      {"empty vector", {}, {}, 1, missing},
      {"added variable", {"sh", "-c", "printf %s \"$OSTRID_T\""}, {{"OSTRID_T", "v 1"}}, 0, "v 1"},
      {"overridden variable", {"sh", "-c", "printf %s \"$HOME\""}, {{"HOME", "/elsewhere"}}, 0, "/elsewhere"},
      {"added PATH is searched", {"only-here"}, {{"PATH", bin + ":/usr/bin:/bin"}}, 0, "found-on-added-path\n"},
      {"bad names skipped", {"sh", "-c", "echo ok"}, {{"A=B", "x"}, {"", "y"}}, 0, "ok\n"},
      {"cut at nul", {"sh", "-c", "printf 'ab\\0cd'"}, {}, 0, "ab"},
  };
  for (const auto& c : cases) {
    auto [code, output] = tarn::execvp_checked_(c.argv, c.env);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(output, c.output) << c.name;
    // execvp_ must return the same output as execvp_checked_, without the code.
    EXPECT_EQ(execvp_(c.argv, c.env), c.output) << c.name;
  }
}

TEST_F(Exec, ExecvpCheckedLogsTheChildItWaitsFor) {
  LogCapture log;
  tarn::execvp_checked_({"true"}, {});
  EXPECT_EQ(log.count("parent waiting on child "), 1u) << log.text();
}

TEST_F(Exec, PipeExecCases) {
  // 1 MiB of repeating letters, far more than a pipe buffer holds, so input and output must flow
  // at the same time.
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string input;
    std::string output;
    const char* logged;
  } cases[] = {
      {"echoes input", {"cat"}, "hello\n", "hello\n", nullptr},
      {"no input", {"cat"}, "", "", nullptr},
      {"stderr not in result", {"sh", "-c", "cat; echo err >&2"}, "in", "in", nullptr},
      // cat writes as it reads: writing all input first would deadlock.
      {"large input and output", {"cat"}, big, big, nullptr},
      {"cut at nul", {"sh", "-c", "cat >/dev/null; printf 'ab\\0cd'"}, "x", "ab", nullptr},
      {"missing program", {"no-such-program-ostrid"}, "x", "", "pipe_exec: execvp failed"},
      // Must not end the caller with SIGPIPE.
      {"program ignores its input", {"true"}, big, "", "pipe_exec: Error writing to input pipe"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::vector<const char*> argv;
    for (const auto& a : c.argv) argv.push_back(a.c_str());
    // pipe_exec takes a C argument array that ends with a null pointer; argv[0] doubles as the
    // program name.
    argv.push_back(nullptr);
    EXPECT_EQ(pipe_exec(argv[0], argv.data(), c.input, get_deflog()), c.output) << c.name;
    if (c.logged) {
      EXPECT_EQ(log.count(c.logged), 1u) << c.name << "\n" << log.text();
    }
  }
}

// Standard output and error of this process go to a file for a while, so
// what a child of aexec_prog prints can be read back.
class StdStreamsToFile {
 public:
  // Buffers are flushed before the descriptors are swapped, so earlier text lands in the old
  // destination. O_APPEND keeps the writes of this process and of its children from overwriting
  // one another in the shared file.
  explicit StdStreamsToFile(const std::string& path) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Only stdout is flushed here; stderr is unbuffered in C stdio, so nothing of it waits.
  ~StdStreamsToFile() {
    std::fflush(stdout);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
  }

 private:
  // Copies of the original descriptors 1 and 2, restored and closed by the destructor.
  int saved_out_, saved_err_;
};

TEST_F(Exec, AexecProgRunsWithEnvironmentWithoutWaiting) {
  std::string out = dir_ + "/out";
  aexec_prog({"sh", "-c", "printf %s \"$OSTRID_T\" > " + out + ".tmp; mv " + out + ".tmp " + out},
             {{"OSTRID_T", "value"}});
  ASSERT_TRUE(runner_test::eventually([&] { return ::access(out.c_str(), F_OK) == 0; }));
  EXPECT_EQ(runner_test::read_file(out), "value");
}

TEST_F(Exec, AexecProgReportsAProgramThatCannotStart) {
  std::string printed = dir_ + "/printed";
  tarn::add_log_secret("aexec-secret-5520");
  {
    StdStreamsToFile redirect(printed);
    aexec_prog({"no-such-program-ostrid", "aexec-secret-5520"}, {});
    aexec_prog({}, {});  // an empty "command" list from the controller
    // find and rfind differ only once the result line has appeared at least twice, that is, once
    // for each of the two calls.
    ASSERT_TRUE(runner_test::eventually([&] {
      std::string t = runner_test::read_file(printed);
      return t.find("aexec_prog result: -1 \n") != t.rfind("aexec_prog result: -1 \n");
    }));
  }
  std::string t = runner_test::read_file(printed);
  EXPECT_NE(t.find("aexec_prog: no-such-program-ostrid *** \n"), std::string::npos) << t;
  EXPECT_NE(t.find("child process execve failed: No such file or directory\n"), std::string::npos) << t;
  EXPECT_NE(t.find("child process execve failed!\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("aexec-secret-5520"), std::string::npos) << t;
}

}  // namespace
