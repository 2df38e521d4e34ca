/*
 * Tests the file-backed key store. Each key is a directory under the working directory. It holds
 * value files named by a timestamp and the pid, plus a HEAD symlink whose absolute target is the
 * current file. write_to_store serialises a value, parses the text back to check it, and returns
 * true when it wrote, false when the stored value is already equal, and no value when it failed.
 * read_from_store follows HEAD and parses what it finds. The fixture moves every test into its own
 * temporary directory so that keys resolve there, and later suites cover write sequences, empty
 * reads, a forked concurrent writer and the string-list codec.
 */
#include "foundation/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/rig.h"

namespace fs = std::filesystem;

namespace {

// The codecs the daemon's callers use, in their plain form.
std::optional<std::string> ser_u64(const unsigned long& v) { return std::to_string(v); }
// Only a non-empty run of decimal digits parses, so signs, spaces or text such as "x8" give no
// value; the ParserRejects read case relies on this.
std::optional<unsigned long> parse_u64(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoul(s);
}
// strtod reads a leading number and ignores whatever follows it, so there is no value only when
// not a single character was consumed; the stored "8" reads as 8.0.
std::optional<double> parse_double(const std::string& s) {
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end == s.c_str()) return std::nullopt;
  return d;
}
std::optional<std::string> ser_text(const std::string& v) { return v; }
std::optional<std::string> parse_text(const std::string& s) { return s; }
std::optional<std::string> ser_map(const std::map<std::string, int>& m) { return nlohmann::json(m).dump(); }
std::optional<std::map<std::string, int>> parse_map(const std::string& s) {
  // With exceptions turned off, bad text parses to a discarded value that is not an object, so it
  // is rejected here together with an empty object.
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (!j.is_object() || j.empty()) return std::nullopt;
  return j.get<std::map<std::string, int>>();
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Value files of a key directory (HEAD and temporary links excluded).
std::vector<std::string> value_files(const std::string& dir) {
  std::vector<std::string> out;
  // A missing key gives an empty list, where directory_iterator would otherwise throw.
  if (!fs::is_directory(dir)) return out;
  for (auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    // HEAD is left out by its name, and any other link, such as a temporary one, by its type.
    if (name != "HEAD" && !e.is_symlink()) out.push_back(name);
  }
  return out;
}

// Each test runs in a fresh working directory of its own, since keys are
// relative to it.
class StoreTest : public ::testing::Test {
 protected:
  // The original directory is saved so TearDown can return to it. cwd_ is read again after chdir
  // because getcwd gives the resolved absolute path, which is the path HEAD targets start with and
  // which can differ from the text of dir_.
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    dir_ = rig::temp_dir("store");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
  }
  // The fixture leaves the directory before removing it, so the next test does not start inside a
  // deleted path; removal errors are ignored through the error_code.
  void TearDown() override {
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // This returns the link text as stored, not a resolved path, so comparisons check that HEAD
  // holds an absolute path.
  std::string head_target(const std::string& head) { return fs::read_symlink(head).string(); }

  std::string old_cwd_, dir_, cwd_;
};

TEST_F(StoreTest, FirstWriteMakesKeyDirectoryValueFileAndAbsoluteHead) {
  auto r = tarn::write_to_store("get_controller_delay", 8ul, ser_u64, parse_u64, std::nullopt, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);

  auto files = value_files("get_controller_delay");
  ASSERT_EQ(files.size(), 1u);
  // Name: nanoseconds since the epoch (19 digits today), "-", the writer's pid.
  EXPECT_TRUE(std::regex_match(files[0], std::regex("[0-9]{19}-" + std::to_string(::getpid()))))
      << files[0];
  EXPECT_EQ(slurp("get_controller_delay/" + files[0]), "8");
  EXPECT_TRUE(fs::is_symlink("get_controller_delay/HEAD"));
  // The expected target is the working directory, then the key, then the file name; a relative
  // link would fail this check.
  EXPECT_EQ(head_target("get_controller_delay/HEAD"), cwd_ + "/get_controller_delay/" + files[0]);

  // The daemon constructor reads the same key as a double.
  EXPECT_EQ(tarn::read_from_store<double>("get_controller_delay", parse_double), std::optional<double>(8.0));
  EXPECT_EQ(tarn::read_from_store("get_controller_delay", parse_u64), std::optional<unsigned long>(8));
}

// One write_to_store call. result is true for a written value, false for an unchanged one, and no
// value for a failure.
struct WriteStep {
  unsigned long value;
  bool remove_old;
  std::optional<bool> result;
};
// files_left counts the value files after every step has run; current is the text HEAD must point
// at.
struct SequenceCase {
  const char* name;
  std::vector<WriteStep> steps;
  size_t files_left;
  const char* current;
};

// What the test list shows as a parameter, instead of the struct's bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class StoreSequence : public StoreTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(StoreSequence, FilesLeftAndCurrentValue) {
  const auto& c = GetParam();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const auto& s = c.steps[i];
    EXPECT_EQ(tarn::write_to_store("k", s.value, ser_u64, parse_u64, std::nullopt, s.remove_old), s.result)
        << "step " << i;
  }
  auto files = value_files("k");
  EXPECT_EQ(files.size(), c.files_left);
  EXPECT_EQ(slurp("k/HEAD"), c.current);
  // HEAD names the newest file.
  std::sort(files.begin(), files.end());
  // All names share one pid and begin with a 19-digit timestamp, so the lexical order is time
  // order and the last name is the newest file.
  EXPECT_EQ(head_target("k/HEAD"), cwd_ + "/k/" + files.back());
  // No temporary link may remain in the key directory once the writes have returned.
  for (auto& e : fs::directory_iterator("k"))
    EXPECT_EQ(e.path().string().find(".templink"), std::string::npos) << e.path();
}

// Traces: in RemoveOld, values 1 and 2 are kept, then writing 3 removes only the file of 2, which
// leaves 2 files. Unchanged writes return false and add no file even with remove_old. A write is
// compared only with the current value, so 1 after 2 writes again and leaves 3 files.
INSTANTIATE_TEST_SUITE_P(
    Writes, StoreSequence,
    ::testing::Values(
        SequenceCase{"ChangedWithRemoveOldKeepsOneFile", {{8, true, true}, {11, true, true}}, 1, "11"},
        SequenceCase{"ChangedWithoutRemoveOldKeepsBoth", {{8, false, true}, {11, false, true}}, 2, "11"},
        SequenceCase{"UnchangedAddsNothing", {{8, false, true}, {8, false, false}, {8, true, false}}, 1, "8"},
        SequenceCase{"RemoveOldTakesOnlyThePreviousFile",
                     {{1, false, true}, {2, false, true}, {3, true, true}}, 2, "3"},
        SequenceCase{"BackToAnEarlierValueWritesAgain", {{1, false, true}, {2, false, true}, {1, false, true}},
                     3, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// An override path is used as given for the link, while the value files stay under the key
// directory. A read without the override looks for k/HEAD and finds nothing.
TEST_F(StoreTest, OverridePathMovesOnlyTheHeadLink) {
  ASSERT_EQ(tarn::get_head("k", std::nullopt), "k/HEAD");
  ASSERT_EQ(tarn::get_head("k", std::string("elsewhere")), "elsewhere");

  EXPECT_EQ(tarn::write_to_store("k", 5ul, ser_u64, parse_u64, std::string("elsewhere"), false),
            std::optional<bool>(true));
  EXPECT_TRUE(fs::is_symlink("elsewhere"));
  EXPECT_FALSE(fs::exists(fs::symlink_status("k/HEAD")));
  EXPECT_EQ(value_files("k").size(), 1u);
  EXPECT_EQ(tarn::read_from_store("k", parse_u64, std::string("elsewhere")), std::optional<unsigned long>(5));
  EXPECT_EQ(tarn::read_from_store("k", parse_u64), std::nullopt);
}

TEST_F(StoreTest, StringListAndJsonMapValuesAreStoredAsTheirText) {
  std::vector<std::string> ids{"0000:01:00.0", "0000:41:00.0"};
  EXPECT_EQ(tarn::write_to_store("pci_bus_ids", ids, tarn::serialize_string_array, tarn::deserialize_string_array,
                                 std::nullopt, false),
            std::optional<bool>(true));
  // Each element is written on its own line followed by a newline, the last one included.
  EXPECT_EQ(slurp("pci_bus_ids/HEAD"), "0000:01:00.0\n0000:41:00.0\n");
  EXPECT_EQ(tarn::read_from_store("pci_bus_ids", tarn::deserialize_string_array), std::optional(ids));

  std::map<std::string, int> m{{"GPU-b", 1}, {"GPU-a", 0}};
  EXPECT_EQ(tarn::write_to_store("uuid-idx-mapping", m, ser_map, parse_map, std::nullopt, false),
            std::optional<bool>(true));
  EXPECT_EQ(slurp("uuid-idx-mapping/HEAD"), R"({"GPU-a":0,"GPU-b":1})");
  EXPECT_EQ(tarn::read_from_store("uuid-idx-mapping", parse_map), std::optional(m));
}

// An empty list is stored as an empty file. It differs from the previous value, so the write
// happens, and it reads back as an empty list rather than as no value.
TEST_F(StoreTest, EmptyListIsAValueOfItsOwn) {
  std::vector<std::string> empty;
  EXPECT_EQ(tarn::write_to_store("live_vms", std::vector<std::string>{"C.1"}, tarn::serialize_string_array,
                                 tarn::deserialize_string_array, std::nullopt, false),
            std::optional<bool>(true));
  EXPECT_EQ(tarn::write_to_store("live_vms", empty, tarn::serialize_string_array, tarn::deserialize_string_array,
                                 std::nullopt, false),
            std::optional<bool>(true));
  EXPECT_EQ(slurp("live_vms/HEAD"), "");
  auto back = tarn::read_from_store("live_vms", tarn::deserialize_string_array);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

// Deleting the file HEAD points at leaves a dangling link. The next write of the same 8 returns
// true because there is no current value to compare with, and only the new file remains.
TEST_F(StoreTest, DanglingHeadReadsAsNoValueAndTheNextWriteRepairsIt) {
  ASSERT_EQ(tarn::write_to_store("k", 8ul, ser_u64, parse_u64, std::nullopt, true), std::optional<bool>(true));
  fs::remove(head_target("k/HEAD"));
  EXPECT_EQ(tarn::read_from_store("k", parse_u64), std::nullopt);
  // The previous value file is already gone: its removal fails silently.
  EXPECT_EQ(tarn::write_to_store("k", 8ul, ser_u64, parse_u64, std::nullopt, true), std::optional<bool>(true));
  EXPECT_EQ(tarn::read_from_store("k", parse_u64), std::optional<unsigned long>(8));
  EXPECT_EQ(value_files("k").size(), 1u);
}

// Reads that give no value: nothing there, or nothing usable.
struct ReadCase {
  // setup builds the state of key k before the read, and parser is the one handed to
  // read_from_store.
  const char* name;
  std::function<void()> setup;
  std::function<std::optional<unsigned long>(const std::string&)> parser;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class StoreReadNoValue : public StoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(StoreReadNoValue, GivesNoValue) {
  GetParam().setup();
  EXPECT_EQ(tarn::read_from_store("k", GetParam().parser), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, StoreReadNoValue,
    ::testing::Values(
        ReadCase{"NoKeyDirectory", [] {}, parse_u64},
        ReadCase{"NoHead", [] { fs::create_directory("k"); }, parse_u64},
        ReadCase{"HeadNamesADirectory",
                 [] {
                   fs::create_directories("k/sub");
                   // HEAD resolves to a directory, not a value file.
                   fs::create_symlink(fs::absolute("k/sub"), "k/HEAD");
                 },
                 parse_u64},
        ReadCase{"ParserRejects",
                 [] { tarn::write_to_store("k", std::string("x8"), ser_text, parse_text, std::nullopt, false); },
                 parse_u64},
        ReadCase{"ParserThrows",
                 [] { tarn::write_to_store("k", 8ul, ser_u64, parse_u64, std::nullopt, false); },
                 [](const std::string&) -> std::optional<unsigned long> { throw std::runtime_error("bad"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored "garbage" does not parse as a number, so it never counts as equal to 8 and the write
// goes ahead.
TEST_F(StoreTest, CurrentValueThatDoesNotParseIsOverwritten) {
  ASSERT_EQ(tarn::write_to_store("k", std::string("garbage"), ser_text, parse_text, std::nullopt, false),
            std::optional<bool>(true));
  EXPECT_EQ(tarn::write_to_store("k", 8ul, ser_u64, parse_u64, std::nullopt, false), std::optional<bool>(true));
  EXPECT_EQ(tarn::read_from_store("k", parse_u64), std::optional<unsigned long>(8));
}

// no_text fails before writing anything. wrong_text writes "10", which reads back as 10, not 9, so
// that file stays while HEAD stays on 8, giving two value files.
TEST_F(StoreTest, FailedWritesNeverChangeTheCurrentValue) {
  ASSERT_EQ(tarn::write_to_store("k", 8ul, ser_u64, parse_u64, std::nullopt, true), std::optional<bool>(true));
  const std::string before = head_target("k/HEAD");

  auto no_text = [](const unsigned long&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(tarn::write_to_store("k", 9ul, no_text, parse_u64, std::nullopt, true), std::nullopt);

  // The text does not read back as the value: the file stays, HEAD does not move.
  auto wrong_text = [](const unsigned long&) -> std::optional<std::string> { return std::string("10"); };
  EXPECT_EQ(tarn::write_to_store("k", 9ul, wrong_text, parse_u64, std::nullopt, true), std::nullopt);

  EXPECT_EQ(head_target("k/HEAD"), before);
  EXPECT_EQ(tarn::read_from_store("k", parse_u64), std::optional<unsigned long>(8));
  EXPECT_EQ(value_files("k").size(), 2u);
}

// A serialiser that yields no text stops the write before the key directory is made.
TEST_F(StoreTest, SerialiserWithoutTextCreatesNothing) {
  auto no_text = [](const unsigned long&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(tarn::write_to_store("k", 9ul, no_text, parse_u64, std::nullopt, false), std::nullopt);
  EXPECT_FALSE(fs::exists("k"));
}

// When the key path is a plain file, the write fails and leaves its contents alone.
TEST_F(StoreTest, KeyThatIsARegularFileCannotBeWritten) {
  { std::ofstream("k") << "plain"; }
  EXPECT_EQ(tarn::write_to_store("k", 8ul, ser_u64, parse_u64, std::nullopt, false), std::nullopt);
  EXPECT_EQ(slurp("k"), "plain");
}

// A parser that throws during the write's read-back is not caught, unlike in read_from_store (case
// ParserThrows), and HEAD is never made; symlink_status would detect even a dangling link.
TEST_F(StoreTest, ReadBackParseExceptionReachesTheWriter) {
  auto throwing = [](const std::string&) -> std::optional<unsigned long> { throw std::runtime_error("parse"); };
  EXPECT_THROW(tarn::write_to_store("k", 8ul, ser_u64, throwing, std::nullopt, false), std::runtime_error);
  EXPECT_FALSE(fs::exists(fs::symlink_status("k/HEAD")));
}

// A reader in one process and a writer in another: every value the reader gets
// is one the writer wrote whole. Values are large so that a torn read (a
// reader seeing a file while it is written) would show.
struct ConcurrencyCase {
  const char* name;
  bool remove_old;
};

void PrintTo(const ConcurrencyCase& c, std::ostream* os) { *os << c.name; }

class StoreConcurrent : public StoreTest, public ::testing::WithParamInterface<ConcurrencyCase> {};

// For example, i = 27 gives "27:", then 262144 copies of 'b', then ":end". A read that catches a
// file while it is still being written lacks the tail and fails the comparison.
std::string big_value(int i) {
  std::string v = std::to_string(i) + ":";
  v.append(256 * 1024, static_cast<char>('a' + i % 26));
  v += ":end";
  return v;
}

// Returns the index the value was made from, or -1 when it is not whole.
int whole_value_index(const std::string& v) {
  auto colon = v.find(':');
  // A colon at position 0 means an empty index, which is not a value this test made.
  if (colon == std::string::npos || colon == 0) return -1;
  int i = std::atoi(v.substr(0, colon).c_str());
  return v == big_value(i) ? i : -1;
}

// Value 0 is written before the fork, so the key always exists for the reader. The child writes 1
// to 150 and reports any failed write through its exit status.
TEST_P(StoreConcurrent, ReaderOnlySeesWholeValues) {
  const bool remove_old = GetParam().remove_old;
  constexpr int kWrites = 150;
  ASSERT_EQ(tarn::write_to_store("k", big_value(0), ser_text, parse_text, std::nullopt, remove_old),
            std::optional<bool>(true));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    for (int i = 1; i <= kWrites; ++i) {
      auto r = tarn::write_to_store("k", big_value(i), ser_text, parse_text, std::nullopt, remove_old);
      if (r != std::optional<bool>(true)) ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }

  int reads = 0, torn = 0, missing = 0, last = 0, backwards = 0;
  std::set<int> seen;
  int status = 0;
  for (;;) {
    // done is taken before the read, so at least one read happens after the writer has finished,
    // and that read must see 150.
    bool done = ::waitpid(child, &status, WNOHANG) == child;
    auto v = tarn::read_from_store("k", parse_text);
    ++reads;
    if (!v) {
      ++missing;
    } else {
      int i = whole_value_index(*v);
      if (i < 0) {
        ++torn;
      } else {
        // HEAD only ever moves to newer values, so an index lower than the last one seen counts as
        // a failure.
        if (i < last) ++backwards;
        last = i;
        seen.insert(i);
      }
    }
    if (done) break;
  }

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "writer failed";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(backwards, 0);
  // Without removal a value file never disappears, so a read never misses.
  // With it, a reader that resolved HEAD just before the old file was removed
  // finds nothing; that is a miss, never a partial value.
  if (!remove_old) {
    EXPECT_EQ(missing, 0);
  }
  EXPECT_EQ(last, kWrites);
  // With removal, each write deletes its predecessor and one file is left; without it, files 0 to
  // 150 give 151.
  EXPECT_EQ(value_files("k").size(), remove_old ? 1u : static_cast<size_t>(kWrites + 1));
}

INSTANTIATE_TEST_SUITE_P(ReaderAndWriter, StoreConcurrent,
                         ::testing::Values(ConcurrencyCase{"KeepingOldValues", false},
                                           ConcurrencyCase{"RemovingOldValues", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// String-list codec.
struct DecodeCase {
  const char* name;
  std::string text;
  std::vector<std::string> list;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class StringListDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(StringListDecode, Lines) {
  EXPECT_EQ(tarn::deserialize_string_array(GetParam().text), std::optional(GetParam().list));
}

// Lines split at \n, a final \n does not add an empty element, and each line is trimmed of
// C-locale white space. For example, "\t\v x y\f\r\n \n" gives "x y" and "".
INSTANTIATE_TEST_SUITE_P(
    Codec, StringListDecode,
    ::testing::Values(DecodeCase{"BlankLineKeptAndElementsTrimmed", "a\n\n b \n", {"a", "", "b"}},
                      DecodeCase{"LoneNewlineIsOneEmptyElement", "\n", {""}},
                      DecodeCase{"LastLineWithoutNewlineCounts", "a\nb", {"a", "b"}},
                      DecodeCase{"SingleElementWithoutNewline", "a", {"a"}},
                      DecodeCase{"EmptyTextIsEmptyList", "", {}},
                      DecodeCase{"CarriageReturnLineEnds", "C.1\r\nC.2\r\n", {"C.1", "C.2"}},
                      DecodeCase{"CLocaleWhiteSpaceTrimmed", "\t\v x y\f\r\n \n", {"x y", ""}},
                      // Bytes above 127 are not white space in the C locale.
                      DecodeCase{"NonAsciiKept", "\xC2\xA0" "a\xC2\xA0\n", {"\xC2\xA0" "a\xC2\xA0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// round_trips says whether decoding the encoded text gives the list back unchanged.
struct EncodeCase {
  const char* name;
  std::vector<std::string> list;
  std::string text;
  bool round_trips;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class StringListEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(StringListEncode, TextAndRoundTrip) {
  const auto& c = GetParam();
  auto text = tarn::serialize_string_array(c.list);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, c.text);
  auto back = tarn::deserialize_string_array(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back == c.list, c.round_trips);
}

// {"a", ""} encodes as "a\n\n", and decoding drops only the break after the last line, so the
// empty element survives.
INSTANTIATE_TEST_SUITE_P(
    Codec, StringListEncode,
    ::testing::Values(EncodeCase{"EmptyList", {}, "", true},
                      EncodeCase{"TrailingEmptyElement", {"a", ""}, "a\n\n", true},
                      EncodeCase{"InnerBlankKept", {"C.12 x", "C.13"}, "C.12 x\nC.13\n", true},
                      // The form's limits: a newline splits, outer blanks are lost.
                      EncodeCase{"ElementWithNewlineSplits", {"a\nb"}, "a\nb\n", false},
                      EncodeCase{"OuterBlanksLost", {" a "}, " a \n", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
