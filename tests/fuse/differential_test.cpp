// A randomised differential test: the same operations on a plain directory
// and through a mount, compared result by result. The seed is printed; set
// TARN_FUSE_SEED to repeat a run.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include "tests/fuse/fuse_fixture.h"

namespace {

// An off_t, so products such as 4 * MiB or 13 * MiB do not overflow int.
constexpr off_t MiB = 1 << 20;
// Shared by Player and StripeWriter. The stripe layout in StripeWriter depends on it.
constexpr int threads = 4;

// One handle pair: the same name opened with the same flags in the plain directory (ref) and
// through the mount (fs). -1 means closed. reopen leaves both open or both closed, so open() never
// sees only one side.
struct Slot {
  int ref = -1, fs = -1;
  int mode = O_RDONLY;
  bool open() const { return ref >= 0 || fs >= 0; }
  bool reads() const { return mode != O_WRONLY; }
  bool writes() const { return mode != O_RDONLY; }
};

// Result of a call on both sides: the value, or -errno.
long long outcome(long long value) { return value < 0 ? -errno : value; }

// Each player uses only its own two names, t<id>_a and t<id>_b. That way the threads never touch
// each other's files, and the plain directory is an exact reference for each thread.
class Player {
 public:
  Player(int id, unsigned seed, int steps, std::string ref_dir, std::string fs_dir)
      : id_(id), steps_(steps), random_(seed), ref_dir_(std::move(ref_dir)), fs_dir_(std::move(fs_dir)) {}

  // Plays the steps; the first difference, or "".
  std::string play() {
    // Stops at the first step whose results differ, naming the thread and the step.
    for (int step = 0; step < steps_; ++step) {
      std::string diff = one_step();
      if (!diff.empty()) return "thread " + std::to_string(id_) + " step " + std::to_string(step) + ": " + diff;
    }
    // Every handle is closed before the final contents are compared.
    for (auto& s : slots_) close_slot(s);
    for (const char* n : {"a", "b"}) {
      const std::string ref = rig::read_file(ref_dir_ + "/" + name(n)), fs = rig::read_file(fs_dir_ + "/" + name(n));
      if (ref != fs) return "thread " + std::to_string(id_) + ": final content of " + name(n) + " differs";
    }
    return "";
  }

 private:
  std::string name(const char* n) const { return "t" + std::to_string(id_) + "_" + n; }
  const char* pick_name() { return random_() % 2 ? "a" : "b"; }
  // Uniform in [0, n-1]. n must be at least 1.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  // Offsets crowd around the 4 MiB window boundaries.
  off_t offset() {
    // The boundary is 0, 4, 8 or 12 MiB, moved by a delta in [-70000, 69999] and clamped at 0. For
    // example, below(4)=2 and a delta of -70000 give 8388608 - 70000 = 8318608.
    const off_t boundary = static_cast<off_t>(below(4)) * 4 * MiB;
    const off_t delta = static_cast<off_t>(below(140000)) - 70000;
    return std::max<off_t>(0, boundary + delta);
  }
  // One length in five is large (300000 to 699999 bytes). The rest are 1 to 8192 bytes.
  size_t length() { return below(5) == 0 ? 300000 + below(400000) : 1 + below(8192); }

  void close_slot(Slot& s) {
    if (s.ref >= 0) close(s.ref);
    if (s.fs >= 0) close(s.fs);
    s = Slot{};
  }

  std::string compare(const char* what, long long ref, long long fs) {
    if (ref == fs) return "";
    std::ostringstream text;
    text << what << ": plain " << ref << ", mount " << fs;
    return text.str();
  }

  // Picks at random among the open slots whose predicate holds, or returns null when none does.
  Slot* slot_that(bool (Slot::*can)() const) {
    std::vector<Slot*> fit;
    for (auto& s : slots_)
      if (s.open() && (s.*can)()) fit.push_back(&s);
    return fit.empty() ? nullptr : fit[below(fit.size())];
  }

  std::string one_step() {
    // The weights out of ten are: pwrite 3, pread 2, truncate 1, fsync 1, rename 1,
    // unlink-or-reopen 1, and reopen 1.
    switch (below(10)) {
      case 0:
      case 1:
      case 2: {
        Slot* s = slot_that(&Slot::writes);
        // With no writable slot, the step opens something instead of doing nothing.
        if (!s) return reopen();
        const size_t n = length();
        const off_t at = offset();
        std::string data(n, '\0');
        // The same random bytes go to both sides.
        for (auto& c : data) c = static_cast<char>(random_());
        const long long r = outcome(pwrite(s->ref, data.data(), n, at));
        const long long f = outcome(pwrite(s->fs, data.data(), n, at));
        return compare("pwrite", r, f);
      }
      case 3:
      case 4: {
        Slot* s = slot_that(&Slot::reads);
        if (!s) return reopen();
        const size_t n = length();
        const off_t at = offset();
        std::string r(n, '\0'), f(n, '\0');
        const long long rn = outcome(pread(s->ref, r.data(), n, at));
        const long long fn = outcome(pread(s->fs, f.data(), n, at));
        // The counts are compared first. The bytes are compared only up to the count both sides
        // returned.
        if (rn != fn) return compare("pread count", rn, fn);
        if (rn > 0 && r.compare(0, rn, f, 0, rn) != 0) return "pread bytes differ at " + std::to_string(at);
        return "";
      }
      case 5: {
        // The new size is 0 to 13 MiB plus under 100000 bytes, so files grow and shrink across
        // window boundaries.
        const off_t size = static_cast<off_t>(below(14)) * MiB + static_cast<off_t>(below(100000));
        Slot* s = slot_that(&Slot::writes);
        // With a writable slot, half of the truncates go through the handles. The rest go by path,
        // where a missing file must fail the same way on both sides.
        if (s && below(2)) return compare("ftruncate", outcome(ftruncate(s->ref, size)), outcome(ftruncate(s->fs, size)));
        const std::string n = name(pick_name());
        return compare("truncate", outcome(truncate((ref_dir_ + "/" + n).c_str(), size)),
                       outcome(truncate((fs_dir_ + "/" + n).c_str(), size)));
      }
      case 6: {
        Slot* s = slot_that(&Slot::open);
        // Slots are open on both sides or on neither, so both descriptors here are valid.
        if (!s) return "";
        return compare("fsync", outcome(fsync(s->ref)), outcome(fsync(s->fs)));
      }
      case 7: {
        // The two names may be the same, and that rename is compared as well.
        const std::string from = name(pick_name()), to = name(pick_name());
        return compare("rename", outcome(rename((ref_dir_ + "/" + from).c_str(), (ref_dir_ + "/" + to).c_str())),
                       outcome(rename((fs_dir_ + "/" + from).c_str(), (fs_dir_ + "/" + to).c_str())));
      }
      case 8: {
        // Two calls in three reopen instead of unlinking.
        if (below(3)) return reopen();
        const std::string n = name(pick_name());
        return compare("unlink", outcome(unlink((ref_dir_ + "/" + n).c_str())),
                       outcome(unlink((fs_dir_ + "/" + n).c_str())));
      }
      default:
        return reopen();
    }
  }

  std::string reopen() {
    Slot& s = slots_[below(slots_.size())];
    close_slot(s);
    const int modes[] = {O_RDONLY, O_WRONLY, O_RDWR};
    s.mode = modes[below(3)];
    // Only the writing modes create the file. A read-only open of a missing name must fail with
    // the same errno on both sides.
    const int flags = s.mode | (s.mode == O_RDONLY ? 0 : O_CREAT);
    const std::string n = name(pick_name());
    s.ref = open((ref_dir_ + "/" + n).c_str(), flags, 0644);
    const int ref_errno = s.ref < 0 ? errno : 0;
    s.fs = open((fs_dir_ + "/" + n).c_str(), flags, 0644);
    const int fs_errno = s.fs < 0 ? errno : 0;
    // A difference in success or in errno is reported, and the slot is closed so no half-open pair
    // remains.
    if ((s.ref < 0) != (s.fs < 0) || ref_errno != fs_errno) {
      std::string diff = compare("open", -ref_errno, -fs_errno);
      close_slot(s);
      return diff.empty() ? "open differs" : diff;
    }
    // Both sides failed the same way, so the slot goes back to closed.
    if (s.ref < 0) s = Slot{};
    return "";
  }

  int id_;
  int steps_;
  std::mt19937 random_;
  std::string ref_dir_, fs_dir_;
  // Three handle pairs per player.
  std::vector<Slot> slots_ = std::vector<Slot>(3);
};

unsigned chosen_seed() {
  // TARN_FUSE_SEED is read as a decimal number. Without it a fresh seed comes from random_device.
  if (const char* fixed = getenv("TARN_FUSE_SEED")) return static_cast<unsigned>(strtoul(fixed, nullptr, 10));
  return std::random_device{}();
}

void play_against(const std::string& program, int steps) {
  rig::TempDir ref("fuse-ref"), backing("fuse-b"), mnt("fuse-m");
  const unsigned seed = chosen_seed();
  std::printf("%s: seed %u\n", program.c_str(), seed);
  fusetest::Mount m(backing.path, mnt.path, 1, {}, program);
  ASSERT_TRUE(m.mounted()) << m.err();
  std::vector<std::string> diffs(threads);
  std::vector<std::thread> players;
  for (int t = 0; t < threads; ++t)
    players.emplace_back([&, t] { diffs[t] = Player(t, seed + t, steps, ref.path, mnt.path).play(); });
  for (auto& p : players) p.join();
  for (const auto& d : diffs) EXPECT_EQ(d, "") << "seed " << seed;
  EXPECT_EQ(m.stop(), 0) << m.err();
  // A sanitizer report on the mounted program's stderr fails the test even when every result
  // matched.
  EXPECT_EQ(m.err().find("Sanitizer"), std::string::npos) << m.err();
  // What was on the mount is what the backing tree holds.
  for (int t = 0; t < threads; ++t)
    for (const char* n : {"_a", "_b"}) {
      const std::string file = "/t" + std::to_string(t) + n;
      // After unmounting, each reference file must equal the backing file the mount wrote.
      EXPECT_TRUE(rig::read_file(ref.path + file) == rig::read_file(backing.path + file)) << file << " seed " << seed;
    }
}

// Threads share one file through handles of their own: each owns every
// fourth mebibyte of it, so the content every thread expects is known while
// all of them write, read, sync and reopen the same path (and so the same
// window) at once.
class StripeWriter {
 public:
  // Each stripe is 1 MiB in a 16 MiB span. With 4 threads, thread t owns stripes t, t+4, t+8 and
  // t+12.
  static constexpr off_t stripe = MiB;
  static constexpr off_t span = 16 * MiB;

  StripeWriter(int id, unsigned seed, std::string path) : id_(id), random_(seed), path_(std::move(path)) {}

  std::string play(int steps) {
    // Opened without O_CREAT, so the file must already exist.
    int fd = open(path_.c_str(), O_RDWR);
    if (fd < 0) return "open failed";
    for (int step = 0; step < steps; ++step) {
      const std::string where = "thread " + std::to_string(id_) + " step " + std::to_string(step) + ": ";
      // Of twenty choices, 0–11 write, 12–16 read, 17 syncs, 18 truncates and 19 reopens.
      const int choice = static_cast<int>(below(20));
      // Picks one of this thread's four stripes. For id 2 and below()=3, base = (3·4 + 2) MiB = 14
      // MiB.
      const off_t base = (static_cast<off_t>(below(span / stripe / threads)) * threads + id_) * stripe;
      if (choice < 12) {
        // Mostly small writes; some of half a mebibyte or more, which go
        // straight to the file.
        const bool large = below(5) == 0;
        // A large write is 524288 to 1048575 bytes. Placing it at most stripe - length into the
        // stripe keeps it inside this thread's stripe.
        const size_t length = large ? 524288 + below(stripe - 524288) : 1 + below(8192);
        const off_t at = base + static_cast<off_t>(below(stripe - length + 1));
        std::string data(length, '\0');
        for (auto& c : data) c = static_cast<char>(random_());
        if (pwrite(fd, data.data(), length, at) != static_cast<ssize_t>(length)) return where + "pwrite failed";
        // mine_ holds the bytes this thread expects, and end_ the furthest byte it has written.
        mine_.replace(at, length, data);
        end_ = std::max<off_t>(end_, at + static_cast<off_t>(length));
      } else if (choice < 17) {
        const size_t length = 1 + below(300000);
        const off_t at = base + static_cast<off_t>(below(stripe - length + 1));
        std::string seen(length, '\0');
        const ssize_t n = pread(fd, seen.data(), length, at);
        // Others may have made the file longer; it is at least as long as
        // this thread's own writes made it.
        const off_t known = std::max<off_t>(0, std::min<off_t>(at + length, end_) - at);
        if (n < known) return where + "short read";
        if (seen.compare(0, n, mine_, at, n) != 0) return where + "read bytes differ at " + std::to_string(at);
      } else if (choice < 18) {
        if (fsync(fd) != 0) return where + "fsync failed";
      } else if (choice < 19) {
        // Past every stripe: the length changes, no thread's bytes do.
        if (ftruncate(fd, span + static_cast<off_t>(below(stripe))) != 0) return where + "ftruncate failed";
        truncated_ = true;
      } else {
        close(fd);
        fd = open(path_.c_str(), O_RDWR);
        if (fd < 0) return where + "reopen failed";
      }
    }
    close(fd);
    return "";
  }

  // Lays this thread's stripes over the whole file's expected content.
  void merge_into(std::string& all) const {
    // Copies stripes id, id+4, id+8 and id+12 from mine_ into the shared expectation.
    for (off_t at = id_ * stripe; at < span; at += threads * stripe) all.replace(at, stripe, mine_, at, stripe);
  }
  off_t end() const { return end_; }
  bool truncated() const { return truncated_; }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  int id_;
  std::mt19937 random_;
  std::string path_;
  // Zero-filled over the whole span. Only this thread's stripes are ever changed.
  std::string mine_ = std::string(span, '\0');
  off_t end_ = 0;
  bool truncated_ = false;
};

void share_one_file(const std::string& program, int steps) {
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  const unsigned seed = chosen_seed();
  std::printf("%s: seed %u\n", program.c_str(), seed);
  fusetest::Mount m(backing.path, mnt.path, 1, {}, program);
  ASSERT_TRUE(m.mounted()) << m.err();
  const std::string path = m.at("shared");
  // Creates the empty file first, because the writers open it without O_CREAT.
  ASSERT_EQ(close(open(path.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  std::vector<StripeWriter> writers;
  for (int t = 0; t < threads; ++t) writers.emplace_back(t, seed + t, path);
  std::vector<std::string> diffs(threads);
  std::vector<std::thread> players;
  for (int t = 0; t < threads; ++t) players.emplace_back([&, t] { diffs[t] = writers[t].play(steps); });
  for (auto& p : players) p.join();
  for (const auto& d : diffs) EXPECT_EQ(d, "") << "seed " << seed;
  std::string expected(StripeWriter::span, '\0');
  off_t end = 0;
  bool truncated = false;
  for (const auto& w : writers) {
    w.merge_into(expected);
    end = std::max(end, w.end());
    // The expected length is the furthest write of any thread, unless some thread truncated.
    truncated = truncated || w.truncated();
  }
  // Which truncate came last is not known: past the stripes the file holds
  // zeros up to somewhere in the mebibyte after them.
  auto matches = [&](const std::string& content) {
    // Without a truncate, the file must end exactly at the furthest write. With one, it is at
    // least span and under span + stripe long, its first span bytes equal the merged stripes, and
    // the rest are zeros.
    if (!truncated) return content == expected.substr(0, end);
    return content.size() >= static_cast<size_t>(StripeWriter::span) &&
           content.size() < static_cast<size_t>(StripeWriter::span + StripeWriter::stripe) &&
           content.compare(0, expected.size(), expected) == 0 &&
           content.find_first_not_of('\0', expected.size()) == std::string::npos;
  };
  // Checked through the mount while it is mounted, and again in the backing file after the stop.
  EXPECT_TRUE(matches(rig::read_file(path))) << "seed " << seed;
  EXPECT_EQ(m.stop(), 0) << m.err();
  EXPECT_EQ(m.err().find("Sanitizer"), std::string::npos) << m.err();
  EXPECT_TRUE(matches(rig::read_file(backing.path + "/shared"))) << "seed " << seed;
}

TEST(FuseDifferential, ThreadsSharingOneFileSeeTheirOwnBytes) {
  REQUIRE_FUSE();
  // 300 steps per thread.
  share_one_file("tarn_fuse", 300);
}

TEST(FuseDifferential, ThreadsSharingOneFileSeeTheirOwnBytesUnderThreadSanitizer) {
  REQUIRE_FUSE();
  REQUIRE_TSAN_PROGRAM();
  // Fewer steps under ThreadSanitizer.
  share_one_file("tarn_fuse_tsan", 150);
}

TEST(FuseDifferential, RandomOperationsMatchAPlainDirectory) {
  REQUIRE_FUSE();
  // In the sanitizer build tree this program is the AddressSanitizer one.
  play_against("tarn_fuse", 250);
}

TEST(FuseDifferential, RandomOperationsMatchAPlainDirectoryUnderThreadSanitizer) {
  REQUIRE_FUSE();
  REQUIRE_TSAN_PROGRAM();
  // Fewer steps: every window copy is instrumented.
  play_against("tarn_fuse_tsan", 120);
}

}  // namespace
