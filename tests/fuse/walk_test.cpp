// Usage walks of the backing tree: a walk that a change of names overlapped
// never drives the cut nor lowers the used space, a cut takes only what a
// walk confirmed after the blocks past the ends of files went, a walk's
// memory does not grow with hard links, admission near the quota does not
// wait for walks, and requests find a thread while name changes wait for a
// walk.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fuse/fuse_fixture.h"

namespace {

constexpr long long MiB = 1 << 20;
constexpr long long GiB = 1LL << 30;

using fusetest::append;
using fusetest::directory_chain;
using fusetest::statfs_async;
using fusetest::statfs_used;

// The names among `wanted` in the order readdir gives them in `dir`, which
// is the order a walk reads them while the directory does not change.
std::vector<std::string> read_order(const std::string& dir, const std::vector<std::string>& wanted) {
  std::vector<std::string> order;
  DIR* d = opendir(dir.c_str());
  if (!d) return order;
  while (dirent* entry = readdir(d))
    for (const auto& name : wanted)
      if (name == entry->d_name) order.push_back(name);
  closedir(d);
  return order;
}

int exchange(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

// A backing tree with two directories, the first read by a walk before the
// second, and a tarn_fuse_seams mount over it whose every statfs walks: a
// test holds a walk as it enters the second directory, with the first
// behind it, and changes names through the mount meanwhile.
class HeldWalkTree {
 public:
  HeldWalkTree() {
    for (const char* name : {"a", "b"}) mkdir((backing_.path + "/" + name).c_str(), 0755);
    const auto order = read_order(backing_.path, {"a", "b"});
    if (order.size() == 2) {
      first_ = order[0];
      second_ = order[1];
    }
  }
  bool ready() const { return !second_.empty(); }
  // Paths in the backing tree, and through the mount, in the first and
  // second directory.
  std::string b(const std::string& rel) const { return backing_.path + "/" + rel; }
  std::string b1(const std::string& name) const { return b(first_ + "/" + name); }
  std::string b2(const std::string& name) const { return b(second_ + "/" + name); }
  std::string m1(const std::string& name) const { return mount_->at(first_ + "/" + name); }
  std::string m2(const std::string& name) const { return mount_->at(second_ + "/" + name); }
  std::string m(const std::string& rel) const { return mount_->at(rel); }
  const std::string& backing() const { return backing_.path; }

  // Mounts once the test laid its files.
  ::testing::AssertionResult mount() {
    mount_ = std::make_unique<fusetest::Mount>(backing_.path, mnt_.path, 1, std::vector<std::string>{},
                                               "tarn_fuse_seams", "", seams_.launch());
    if (!mount_->mounted()) return ::testing::AssertionFailure() << mount_->err();
    seams_.walk_on_every_statfs();
    return ::testing::AssertionSuccess();
  }
  // Asks for a walk (also held once it has ended, with `and_after`) and
  // waits until it is held entering the second directory.
  std::future<int> hold_walk(bool and_after = false) {
    seams_.arm(entering());
    if (and_after) seams_.arm("-walked");
    auto asked = statfs_async(mnt_.path);
    EXPECT_TRUE(seams_.held(entering()));
    return asked;
  }
  // Lets the walk held entering the second directory go on; with
  // `then_after`, waits until it is held once it has ended.
  bool let_go(bool then_after = false) {
    seams_.release(entering());
    return !then_after || seams_.held("-walked");
  }
  // Lets the walk held once it has ended go on, and waits until the next
  // one is held entering the second directory.
  bool let_go_to_next() {
    seams_.arm(entering());
    seams_.release("-walked");
    return seams_.held(entering());
  }
  int unmount() { return mount_->stop(); }
  std::string err() const { return mount_->err(); }

 private:
  std::string entering() const { return "-enter-" + second_; }

  rig::TempDir backing_{"fuse-b"}, mnt_{"fuse-m"};
  std::string first_, second_;
  fusetest::Seams seams_;
  std::unique_ptr<fusetest::Mount> mount_;
};

// One change made through the mount while a walk is held; 0 on success.
using Change = std::function<int(const HeldWalkTree&)>;

const Change exchange_x_and_y = [](const HeldWalkTree& t) { return exchange(t.m1("x"), t.m2("y")); };

// The size of every regular file below `dir`, by path.
std::map<std::string, long long> sizes_below(const std::string& dir) {
  std::map<std::string, long long> sizes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) sizes[entry.path().string()] = static_cast<long long>(entry.file_size());
  return sizes;
}

// A file x of 600 MiB moved where the walk has not been yet is counted
// twice: the walk finds the tree of 800 MiB over the quota of 1 GiB. The
// cut must take nothing, neither the newer file p of 200 MiB nor x, also
// when names change again before the walk that confirms the excess. Changes
// of names and shrinks made during that walk wait until it is done, so they
// cannot make its count wrong.
TEST(FuseWalkOverlap, ANameChangeDuringAWalkCutsNoByteWhileTheTreeIsWithinTheQuota) {
  REQUIRE_SEAMS();
  const struct {
    const char* what;
    // Made during the first walk; then, when given, before the confirming
    // walk and during it (as it enters the second directory).
    std::vector<Change> changes;
    long long x_and_y;  // their sizes together in the end
  } cases[] = {
      {"x exchanged into the directory not read yet", {exchange_x_and_y}, 600 * MiB + 4096},
      {"the same once more in the walk that confirms the excess",
       {exchange_x_and_y, exchange_x_and_y, exchange_x_and_y}, 600 * MiB + 4096},
      {"x cut to nothing where the confirming walk has been, and half as much written where it has not",
       {exchange_x_and_y, exchange_x_and_y,
        [](const HeldWalkTree& t) {
          return truncate(t.m1("x").c_str(), 0) | truncate(t.m2("y").c_str(), 300 * MiB);
        }},
       300 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldWalkTree t;
    ASSERT_TRUE(t.ready());
    const time_t now = time(nullptr);
    ASSERT_TRUE(fusetest::allocate_file(t.b1("x"), 600 * MiB, now - 1000));
    ASSERT_TRUE(fusetest::allocate_file(t.b2("y"), 4096, now - 1000));
    ASSERT_TRUE(fusetest::allocate_file(t.b("p"), 200 * MiB, now - 10));
    ASSERT_TRUE(t.mount());
    const bool confirming = c.changes.size() > 1;
    auto asked = t.hold_walk(confirming);
    EXPECT_EQ(c.changes[0](t), 0) << strerror(errno);
    std::future<int> waiting;
    if (confirming) {
      // Back before the next walk reads the first directory, and over again
      // once it has: that one waits for the walk.
      ASSERT_TRUE(t.let_go(true));
      EXPECT_EQ(c.changes[1](t), 0);
      ASSERT_TRUE(t.let_go_to_next());
      waiting = std::async(std::launch::async, [&] { return c.changes[2](t); });
      EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    }
    t.let_go();
    EXPECT_EQ(asked.get(), 0);
    if (confirming) {
      EXPECT_EQ(waiting.get(), 0) << strerror(errno);
    }
    const auto sizes = sizes_below(t.backing());
    EXPECT_EQ(sizes.at(t.b("p")), 200 * MiB);
    EXPECT_EQ(sizes.at(t.b1("x")) + sizes.at(t.b2("y")), c.x_and_y);
    EXPECT_LE(fusetest::tree_bytes(t.backing()), static_cast<unsigned long long>(GiB));
    EXPECT_EQ(t.unmount(), 0) << t.err();
  }
}

// A file x of 900 MiB moved where the walk has been already, given a name
// there, or unlinked where it has not been under one of two names, is
// missed or half counted: the walk reads a nearly empty tree, or half of
// it. A truncate that grows a file by 200 MiB must still be refused.
TEST(FuseWalkOverlap, ANameChangeDuringAWalkAdmitsNoGrowthPastTheQuota) {
  REQUIRE_SEAMS();
  const struct {
    const char* what;
    bool two_names;  // x has a second name in the first directory, made before the mount
    Change change;
  } cases[] = {
      {"x exchanged into the directory read already", false,
       [](const HeldWalkTree& t) { return exchange(t.m2("x"), t.m1("y")); }},
      {"x renamed into the directory read already", false,
       [](const HeldWalkTree& t) { return rename(t.m2("x").c_str(), t.m1("moved").c_str()); }},
      {"x given a second name in the directory read already", false,
       [](const HeldWalkTree& t) { return link(t.m2("x").c_str(), t.m1("x2").c_str()); }},
      {"the name of x the walk has not read unlinked", true,
       [](const HeldWalkTree& t) { return unlink(t.m2("x").c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldWalkTree t;
    ASSERT_TRUE(t.ready());
    const time_t now = time(nullptr);
    ASSERT_TRUE(fusetest::allocate_file(t.b2("x"), 900 * MiB, now - 1000));
    ASSERT_TRUE(fusetest::allocate_file(t.b1("y"), 4096, now - 1000));
    if (c.two_names) {
      ASSERT_EQ(link(t.b2("x").c_str(), t.b1("x2").c_str()), 0);
    }
    rig::write_file(t.b("grow"), "");
    ASSERT_TRUE(t.mount());
    auto asked = t.hold_walk();
    EXPECT_EQ(c.change(t), 0) << strerror(errno);
    t.let_go();
    EXPECT_EQ(asked.get(), 0);
    EXPECT_EQ(truncate(t.m("grow").c_str(), 200 * MiB), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_LE(fusetest::tree_bytes(t.backing()), static_cast<unsigned long long>(GiB));
    EXPECT_EQ(t.unmount(), 0) << t.err();
  }
}

using fusetest::allocated;

// XFS holds blocks past the end of a file it saw growing until the file's
// first close, which frees them. A walk that counted them finds the tree
// over the quota; when the close comes before the cut, nothing is over any
// more and no byte may go. (The file is written beside the mount, so that
// no walk of the mount's own gives the blocks back before the test's.)
TEST(FuseWalkOverlap, BlocksXfsFreesAtACloseAfterTheWalkTakeNoByteWithThem) {
  REQUIRE_SEAMS();
  rig::TempDir image("fuse-xfs"), backing("fuse-b"), mnt("fuse-m");
  fusetest::LoopImage xfs(image.path + "/xfs.img", backing.path, 2 * GiB);
  REQUIRE_LOOP_IMAGE(xfs);
  constexpr long long base = GiB - 48 * MiB, grown = 34 * MiB;
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", base, time(nullptr) - 1000));
  const fusetest::Seams seams;
  fusetest::Mount mount(backing.path, mnt.path, 1, {}, "tarn_fuse_seams", "", seams.launch());
  ASSERT_TRUE(mount.mounted()) << mount.err();
  const std::string g = backing.path + "/g";
  const int fd = open(g.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(MiB, 'g');
  for (long long at = 0; at < grown; at += MiB) ASSERT_EQ(write(fd, chunk.data(), MiB), MiB) << at;
  ASSERT_EQ(fsync(fd), 0);
  // The walk sees the tree over the quota only through them.
  ASSERT_GT(base + allocated(g), GiB) << allocated(g);
  seams.walk_on_every_statfs();
  seams.arm("-walked");
  auto asked = statfs_async(mnt.path);
  ASSERT_TRUE(seams.held("-walked"));
  ASSERT_EQ(close(fd), 0);
  ASSERT_EQ(allocated(g), grown);
  seams.release("-walked");
  EXPECT_EQ(asked.get(), 0);
  EXPECT_EQ(fusetest::file_size(g), grown);
  EXPECT_EQ(fusetest::file_size(backing.path + "/base"), base);
  EXPECT_TRUE(rig::read_file(g) == std::string(grown, 'g'));
  EXPECT_EQ(mount.stop(), 0) << mount.err();
}

// The most memory tarn_fuse has had once its start-up walk of `backing` is
// done.
long long peak_after_start_up_walk(const std::string& backing, const std::string& mnt) {
  fusetest::Mount m(backing, mnt, 1);
  EXPECT_TRUE(m.mounted()) << m.err();
  const long long peak = fusetest::peak_resident_bytes(m.pid());
  EXPECT_EQ(m.stop(), 0) << m.err();
  return peak;
}

// A walk remembers nothing per file: files that each have a second name
// take no more memory to walk than the same files with one.
TEST(FuseWalkMemory, AWalkOfHardLinkedFilesTakesNoMoreMemoryThanOfTheSameFilesWithOneName) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  // Each file holds a block of the tmpfs.
  fusetest::Tmpfs space(backing.path, "512m");
  ASSERT_TRUE(space.ok());
  constexpr int files = 100000;
  ASSERT_EQ(mkdir((backing.path + "/one").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((backing.path + "/two").c_str(), 0755), 0);
  for (int i = 0; i < files; ++i) {
    const std::string name = "/one/" + std::to_string(i);
    const int fd = open((backing.path + name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "b", 1), 1);
    close(fd);
  }
  const long long one_name = peak_after_start_up_walk(backing.path, mnt.path);
  ASSERT_GT(one_name, 0);
  for (int i = 0; i < files; ++i) {
    const std::string name = std::to_string(i);
    ASSERT_EQ(link((backing.path + "/one/" + name).c_str(), (backing.path + "/two/" + name).c_str()), 0);
  }
  const long long two_names = peak_after_start_up_walk(backing.path, mnt.path);
  EXPECT_LT(two_names - one_name, 3 * MiB) << "peak memory grew by " << two_names - one_name << " bytes for "
                                           << files << " second names";
}

// Creates `count` empty files in `dir` through the mount, giving up once
// `limit` has passed; the seconds they took, or -1 when given up.
double seconds_to_create(const std::string& dir, int count, double limit) {
  const auto began = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  for (int i = 0; i < count; ++i) {
    const int fd = open((dir + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return -1;
    close(fd);
    if (elapsed() > limit) return -1;
  }
  return elapsed();
}

// Near the quota, admission answers from the last figure and asks for walks
// at a bounded rate, none of which holds the mutex every request needs:
// new names in a large tree at 98% of the quota are made at a rate within a
// small factor of the rate at 10%.
TEST(FuseWalkCost, CreatesInALargeTreeNearTheQuotaRunAboutAsFastAsWithRoomToSpare) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  constexpr int tree = 40000, creates = 1000;
  constexpr double factor = 3;
  ASSERT_EQ(mkdir((backing.path + "/tree").c_str(), 0755), 0);
  for (int i = 0; i < tree; ++i) {
    const int fd = open((backing.path + "/tree/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // The tree's inodes take their share of the fill.
  const long long tree_charge = static_cast<long long>(fusetest::charged_bytes(backing.path));
  double with_room = 0;
  for (const double fill : {0.10, 0.98}) {
    SCOPED_TRACE(fill);
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", static_cast<long long>(fill * GiB) - tree_charge,
                                        time(nullptr) - 1000));
    fusetest::Mount m(backing.path, mnt.path, 1);
    ASSERT_TRUE(m.mounted()) << m.err();
    const std::string dir = m.at("made" + std::to_string(static_cast<int>(fill * 100)));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (with_room == 0) {
      with_room = seconds_to_create(dir, creates, 600);
      EXPECT_GT(with_room, 0);
    } else {
      EXPECT_GT(seconds_to_create(dir, creates, factor * with_room), 0)
          << creates << " creates took " << with_room << " s at 10% of the quota, and longer than " << factor
          << " times that at 98%";
    }
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
}

// --- names changed without end beside the walks ---

// `count` empty files in `dir` of the backing tree, so that a walk takes
// long enough for name changes to meet it.
void empty_files(const std::string& dir, int count) {
  mkdir(dir.c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    const int fd = open((dir + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
  }
}

// Polls `done` up to `seconds`, making a small growing write through the
// mount each time (admission asks for walks as the tree fills).
bool within(int seconds, const fusetest::Mount& m, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    append(m.at("asker"), std::string(4096, 'a'));
    usleep(50000);
  }
  return done();
}

// Runs `change` over and over on two threads of its own until the holder
// goes (two, so that one thread's pause leaves no walk alone); counts what
// the calls answered.
class Churn {
 public:
  explicit Churn(const std::function<int()>& change) {
    for (auto& t : threads_)
      t = std::thread([this, change] {
        while (!done_) {
          const int result = change();
          std::lock_guard lock(mutex_);
          ++answers_[result == 0 ? 0 : errno];
        }
      });
  }
  ~Churn() { stop(); }
  // The answers by errno (0 for success), once stopped.
  std::map<int, long> stop() {
    done_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::map<int, long> answers_;
  std::thread threads_[2];
};

// A name change that failed changed nothing: the walks it met are exact,
// and lower a figure that is above the tree (here, by a file removed
// behind the mount's back).
TEST(FuseNameChurn, FailedNameChangesWithoutEndLeaveTheWalksExact) {
  REQUIRE_FUSE();
  const struct {
    const char* what;
    int error;
    std::function<int(const fusetest::Mount&)> change;
  } cases[] = {
      {"rmdir of a directory that is not empty", ENOTEMPTY,
       [](const fusetest::Mount& m) { return rmdir(m.at("full").c_str()); }},
      {"link into another file system mounted in the tree", EXDEV,
       [](const fusetest::Mount& m) { return link(m.at("x").c_str(), m.at("t/x").c_str()); }},
      {"rename into another file system mounted in the tree", EXDEV,
       [](const fusetest::Mount& m) { return rename(m.at("x").c_str(), m.at("t/x").c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::TempDir backing("fuse-b"), mnt("fuse-m");
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/gone", 600 * MiB, time(nullptr) - 1000));
    empty_files(backing.path + "/full", 10000);
    rig::write_file(backing.path + "/x", "x");
    ASSERT_EQ(mkdir((backing.path + "/t").c_str(), 0755), 0);
    fusetest::Tmpfs other(backing.path + "/t", "1m");
    ASSERT_TRUE(other.ok());
    fusetest::Mount m(backing.path, mnt.path, 1);
    ASSERT_TRUE(m.mounted()) << m.err();
    ASSERT_GE(statfs_used(mnt.path), static_cast<unsigned long long>(600 * MiB));
    ASSERT_EQ(unlink((backing.path + "/gone").c_str()), 0);
    Churn churn([&] { return c.change(m); });
    const bool lowered = within(30, m, [&] { return statfs_used(mnt.path) < 64 * MiB; });
    const auto answers = churn.stop();
    EXPECT_TRUE(lowered) << "the used space stayed at " << statfs_used(mnt.path);
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_GT(answers.count(c.error) ? answers.at(c.error) : 0, 0);
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
}

// Renames without end (exchanges of two names, which need no room) may
// overlap every walk. Once growth is refused, or
// the tree is over the quota, a walk still counts it exactly: a figure
// above the tree comes down, and what was placed over the quota behind the
// mount's back is cut, never a byte the mount acknowledged.
TEST(FuseNameChurn, RenamesWithoutEndNeitherKeepGrowthRefusedNorKeepTheTreeOverTheQuota) {
  REQUIRE_FUSE();
  const struct {
    const char* what;
    long long at_start;  // allocated at start, old
    long long removed;   // of it, removed behind the mount's back once mounted
    long long placed;    // placed behind the mount's back once mounted, newest
  } cases[] = {
      {"a figure above the tree that refuses growth", GiB - GiB / 128, GiB - GiB / 128 - 200 * MiB, 0},
      {"a tree over the quota", 900 * MiB, 0, 300 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::TempDir backing("fuse-b"), mnt("fuse-m");
    const time_t now = time(nullptr);
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/kept", c.at_start - c.removed, now - 2000));
    if (c.removed) {
      ASSERT_TRUE(fusetest::allocate_file(backing.path + "/gone", c.removed, now - 1000));
    }
    empty_files(backing.path + "/names", 10000);
    rig::write_file(backing.path + "/a", "a");
    rig::write_file(backing.path + "/b", "b");
    rig::write_file(backing.path + "/synced", "");
    fusetest::Mount m(backing.path, mnt.path, 1);
    ASSERT_TRUE(m.mounted()) << m.err();
    const std::string synced(MiB, 's');
    const int fd = open(m.at("synced").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const bool wrote = write(fd, synced.data(), MiB) == MiB;
    EXPECT_EQ(wrote, c.removed == 0);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    if (c.removed) {
      ASSERT_EQ(unlink((backing.path + "/gone").c_str()), 0);
    }
    if (c.placed) {
      ASSERT_TRUE(fusetest::allocate_file(backing.path + "/placed", c.placed, now + 100));
    }
    Churn churn([&] { return exchange(m.at("a"), m.at("b")); });
    const bool settled = within(30, m, [&] {
      if (c.placed) return fusetest::tree_bytes(backing.path) <= static_cast<unsigned long long>(GiB);
      return append(m.at("grown"), synced) == 0;
    });
    const auto answers = churn.stop();
    EXPECT_TRUE(settled) << "the tree holds " << fusetest::tree_bytes(backing.path) << ", the used space is "
                         << statfs_used(mnt.path);
    EXPECT_EQ(answers.size(), 1u) << "a rename of the churn failed";
    EXPECT_GT(answers.count(0) ? answers.at(0) : 0, 0);
    EXPECT_EQ(fusetest::file_size(backing.path + "/kept"), c.at_start - c.removed);
    if (wrote) {
      EXPECT_TRUE(rig::read_file(backing.path + "/synced") == synced);
    }
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
}

// A temporary file written, fsynced and renamed over the last one, again
// and again, with renames beside it: the replaced file's space leaves the
// figure as it leaves the tree, so writes are never refused while the tree
// holds far less than the quota.
TEST(FuseNameChurn, WritingATemporaryFileAndRenamingItOverTheLastKeepsItsRoomWhileNamesChurn) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", 700 * MiB, time(nullptr) - 1000));
  empty_files(backing.path + "/names", 10000);
  rig::write_file(backing.path + "/a", "a");
  rig::write_file(backing.path + "/b", "b");
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  Churn churn([&] { return exchange(m.at("a"), m.at("b")); });
  constexpr int cycles = 16, mebibytes = 32;
  int refused = 0;
  std::string last;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const std::string chunk(MiB, static_cast<char>('a' + cycle));
    const int fd = open(m.at("tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < mebibytes; ++i) refused += write(fd, chunk.data(), MiB) != MiB;
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(rename(m.at("tmp").c_str(), m.at("current").c_str()), 0);
    last = chunk;
  }
  churn.stop();
  EXPECT_EQ(refused, 0) << "of " << cycles * mebibytes << " writes of 1 MiB";
  EXPECT_EQ(fusetest::file_size(backing.path + "/current"), mebibytes * MiB);
  EXPECT_TRUE(rig::read_file(backing.path + "/current").substr(0, MiB) == last);
  EXPECT_EQ(m.stop(), 0) << m.err();
}

// At a full quota, beside exchanges without end (whose walks hold them back
// once growth is refused), open files are removed and renamed over (libfuse
// hides them), a name is renamed onto another name of its open file, and a
// file is cut through one name while appended to through another: every
// call succeeds, and the program that serves them has no race. The cut
// keeps the file's block, so the append needs no room: at a full quota the
// room a cut frees is anybody's (the hidden names may grow their directory
// into the reserve, a walk may find a map block the file system added), and
// an append that needed it would be refused or not as the threads meet.
void churn_at_a_full_quota(const std::string& program) {
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", GiB - GiB / 128 - 4 * MiB, time(nullptr) - 1000));
  constexpr int rounds = 200;
  auto at = [&](const std::string& name, int i) { return name + std::to_string(i); };
  for (int i = 0; i < rounds; ++i)
    for (const char* name : {"victim", "target", "source"}) rig::write_file(backing.path + "/" + at(name, i), name);
  for (const char* name : {"a", "b", "same", "appended"}) rig::write_file(backing.path + "/" + name, name);
  ASSERT_EQ(link((backing.path + "/same").c_str(), (backing.path + "/same2").c_str()), 0);
  ASSERT_EQ(link((backing.path + "/appended").c_str(), (backing.path + "/appended2").c_str()), 0);
  fusetest::Mount m(backing.path, mnt.path, 1, {}, program);
  ASSERT_TRUE(m.mounted()) << m.err();
  // The rest of the quota through the mount.
  int refused = 0;
  for (const size_t chunk : {static_cast<size_t>(MiB), static_cast<size_t>(4096)})
    while ((refused = append(m.at("fill"), std::string(chunk, 'f'))) == 0) {
    }
  ASSERT_EQ(refused, ENOSPC);
  Churn churn([&] { return exchange(m.at("a"), m.at("b")); });
  // Which calls failed, and with what.
  std::mutex failures_mutex;
  std::map<std::string, int> failures;
  const auto expect_zero = [&](const char* call, int result) {
    if (result == 0) return;
    const std::lock_guard lock(failures_mutex);
    ++failures[std::string(call) + ": " + strerror(errno)];
  };
  std::thread removals([&] {
    for (int i = 0; i < rounds; ++i) {
      const int victim = open(m.at(at("victim", i)).c_str(), O_RDONLY);
      expect_zero("unlink of an open file", unlink(m.at(at("victim", i)).c_str()));
      const int target = open(m.at(at("target", i)).c_str(), O_RDONLY);
      expect_zero("rename over an open file", rename(m.at(at("source", i)).c_str(), m.at(at("target", i)).c_str()));
      expect_zero("close", close(victim) | close(target));
    }
  });
  std::thread same_file([&] {
    for (int i = 0; i < rounds; ++i) {
      const int target = open(m.at("same2").c_str(), O_RDWR);
      expect_zero("rename onto another name of the file", rename(m.at("same").c_str(), m.at("same2").c_str()));
      expect_zero("access after it", access(m.at("same").c_str(), F_OK) | close(target));
    }
  });
  std::thread cut_and_append([&] {
    for (int i = 0; i < rounds; ++i) {
      const int appender = open(m.at("appended").c_str(), O_WRONLY | O_APPEND);
      expect_zero("truncate", truncate(m.at("appended2").c_str(), 1));
      expect_zero("append", write(appender, "appended", 8) == 8 ? 0 : -1);
      // Closed whatever the write answered: an open file would keep the
      // unmount from ending the program.
      expect_zero("close", close(appender));
    }
  });
  removals.join();
  same_file.join();
  cut_and_append.join();
  const auto answers = churn.stop();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_EQ(answers.size(), 1u) << "an exchange failed";
  EXPECT_EQ(rig::read_file(m.at("appended")), "aappended");
  EXPECT_EQ(m.stop(), 0) << m.err();
  EXPECT_EQ(m.err().find("Sanitizer"), std::string::npos) << m.err();
}

TEST(FuseNameChurn, AtAFullQuotaOpenFilesGoWhileNamesChurn) {
  REQUIRE_FUSE();
  churn_at_a_full_quota("tarn_fuse");
}

TEST(FuseNameChurn, AtAFullQuotaOpenFilesGoWhileNamesChurnUnderThreadSanitizer) {
  REQUIRE_FUSE();
  REQUIRE_TSAN_PROGRAM();
  churn_at_a_full_quota("tarn_fuse_tsan");
}

// --- walks at any depth, and what waits for them ---

// A walk costs the number of entries whatever their depth: the walk of a
// chain of 20,000 directories resolves about as many path pieces as the
// walk of 20,000 directories side by side, and keeps few open.
TEST(FuseWalkCost, AWalkOfATreeTwentyThousandDirectoriesDeepDoesTheWorkOfAFlatOne) {
  REQUIRE_SEAMS();
  constexpr int directories = 20000;
  rig::TempDir deep("fuse-b"), flat("fuse-b"), mnt("fuse-m");
  // In memory: made and gone at once.
  const fusetest::Tmpfs deep_space(deep.path, "256m"), flat_space(flat.path, "256m");
  ASSERT_TRUE(deep_space.ok());
  ASSERT_TRUE(flat_space.ok());
  ASSERT_TRUE(directory_chain(deep.path, directories));
  for (int i = 0; i < directories; ++i) ASSERT_EQ(mkdir((flat.path + "/d" + std::to_string(i)).c_str(), 0755), 0);
  long long work[2] = {-1, -1};
  const std::string* trees[2] = {&flat.path, &deep.path};
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(*trees[t]);
    const fusetest::Seams seams;
    fusetest::Launch launch = seams.launch();
    launch.descriptors = 128;  // far fewer than levels, with no way to raise them
    fusetest::Mount m(*trees[t], mnt.path, 1, {}, "tarn_fuse_seams", "", launch);
    ASSERT_TRUE(m.mounted()) << m.err();
    work[t] = seams.walk_work();  // the start-up walk's
    EXPECT_EQ(m.err().find("cannot read"), std::string::npos) << m.err();
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
  ASSERT_GE(work[0], directories);
  EXPECT_LE(work[1], 3 * work[0]) << "a flat tree took " << work[0] << " path pieces";
}

// statfs answers from the last figure after a short wait, however long the
// walk it asked for takes, and does not hold the request threads that
// other requests need.
TEST(FuseWalkCost, StatfsAnswersWithinSecondsWhileAWalkRuns) {
  REQUIRE_SEAMS();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", 970 * MiB, time(nullptr) - 1000));
  ASSERT_EQ(mkdir((backing.path + "/d").c_str(), 0755), 0);
  rig::write_file(backing.path + "/small", "six b\n");
  const fusetest::Seams seams;
  fusetest::Mount m(backing.path, mnt.path, 1, {}, "tarn_fuse_seams", "", seams.launch());
  ASSERT_TRUE(m.mounted()) << m.err();
  const auto mounted = std::chrono::steady_clock::now();
  ASSERT_TRUE(fusetest::hold_walk_entering(seams, m, "d"));
  // From ten seconds after the start-up walk on, statfs asks for a walk.
  std::this_thread::sleep_until(mounted + std::chrono::seconds(11));
  const auto timed = [](std::function<bool()> call) {
    return std::async(std::launch::async, [call] {
      const auto began = std::chrono::steady_clock::now();
      const bool ok = call();
      return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() : -1.0;
    });
  };
  std::vector<std::future<double>> answers;
  for (int i = 0; i < 12; ++i)
    answers.push_back(timed([&] {
      struct statvfs sv;
      return statvfs(mnt.path.c_str(), &sv) == 0 && sv.f_blocks > 0;
    }));
  usleep(100000);
  answers.push_back(timed([&] { return rig::read_file(m.at("small")) == "six b\n"; }));
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const double seconds = answer.get();
    EXPECT_GE(seconds, 0);
    EXPECT_LT(seconds, 5);
  }
  seams.release("-enter-d");
  EXPECT_EQ(m.stop(), 0) << m.err();
}

// An unmount or a signal ends a walk at once: the program writes its
// windows out and ends within seconds, however long the walk would go on.
TEST(FuseWalkCost, AnUnmountOrASignalEndsTheProgramWithinSecondsOfAWalk) {
  REQUIRE_SEAMS();
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "SIGTERM" : "unmount");
    rig::TempDir backing("fuse-b"), mnt("fuse-m");
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", 970 * MiB, time(nullptr) - 1000));
    empty_files(backing.path + "/d", 4000);
    const fusetest::Seams seams;
    fusetest::Mount m(backing.path, mnt.path, 1, {}, "tarn_fuse_seams", "", seams.launch());
    ASSERT_TRUE(m.mounted()) << m.err();
    // 4,000 entries of 7.5 ms: thirty seconds of walk in d, so an end
    // within half of that, on a busy machine too, is the walk's stop.
    seams.slow_walks(7500);
    ASSERT_TRUE(fusetest::hold_walk_entering(seams, m, "d"));
    // A small write stays in its window while the handle is open.
    const int fd = open(m.at("f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "pending", 7), 7);
    if (!signal) {
      ASSERT_EQ(close(fd), 0);
    }
    seams.release("-enter-d");
    usleep(200000);
    const auto began = std::chrono::steady_clock::now();
    const int status = signal ? m.signal_and_wait(SIGTERM) : m.stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(status, 128) << m.err();
    EXPECT_LT(seconds, 15);
    if (signal) close(fd);
    EXPECT_EQ(rig::read_file(backing.path + "/f"), "pending");
  }
}

// An unmount that finds a request waiting for a walk (a rename, while the
// walk that a refusal at the full quota asked for holds changes of names
// back) fails, and the lazy unmount after it only detaches the mount. The
// walk, down a chain of 20,000 directories that takes half a minute, stops
// all the same, the rename is answered, and the program ends in seconds.
TEST(FuseWalkCost, AnUnmountWhileARenameWaitsForAWalkEndsTheWalkAndTheProgram) {
  REQUIRE_SEAMS();
  for (const char* type : {"xfs", "ext4"}) {
    SCOPED_TRACE(type);
    rig::TempDir image("fuse-img"), backing("fuse-b"), mnt("fuse-m");
    // A file system of its own: a chain this deep goes with it at once.
    fusetest::LoopImage disk(image.path + "/disk.img", backing.path, 2 * GiB, type);
    REQUIRE_LOOP_IMAGE(disk);
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", GiB - GiB / 128 - 8 * MiB, time(nullptr) - 1000));
    ASSERT_TRUE(directory_chain(backing.path, 20000));
    for (const char* name : {"a", "b"}) rig::write_file(backing.path + "/" + name, name);
    const fusetest::Seams seams;
    fusetest::Mount m(backing.path, mnt.path, 1, {}, "tarn_fuse_seams", "", seams.launch());
    ASSERT_TRUE(m.mounted()) << m.err();
    for (const size_t chunk : {static_cast<size_t>(MiB), static_cast<size_t>(4096)})
      while (append(m.at("fill"), std::string(chunk, 'f')) == 0) {
      }
    seams.slow_walks(1500);
    auto renamed = fusetest::change_held_by_walk(seams, m, "d", [&] { return exchange(m.at("a"), m.at("b")); });
    ASSERT_TRUE(renamed.valid()) << "no walk held changes back";
    seams.release("-enter-d");
    sleep(1);  // down the chain, past the directories a walk keeps open
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(m.stop(), 0) << m.err();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 15);
    EXPECT_EQ(renamed.get(), 0);
  }
}

// Files whose backing paths are too long for the cut are counted, and the
// walk says so within the same few lines per walk as for paths it cannot
// read, each showing a bounded part of the path, escaped: the renter names
// the directories.
TEST(FuseWalkReport, PathsTooLongForTheCutAreReportedInAFewBoundedLines) {
  REQUIRE_FUSE();
  rig::TempDir backing("fuse-b"), mnt("fuse-m");
  // In memory: paths this long are gone with it at once.
  const fusetest::Tmpfs space(backing.path, "16m");
  ASSERT_TRUE(space.ok());
  int at = open(backing.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(at, 0);
  const std::string long_name(255, 'n');
  for (const std::string& name : {std::string("x\nforged: line"), long_name}) {
    for (int i = 0; i < (name == long_name ? 17 : 1); ++i) {
      ASSERT_EQ(mkdirat(at, name.c_str(), 0755), 0);
      const int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
      close(at);
      ASSERT_GE(next, 0);
      at = next;
    }
  }
  constexpr int files = 40;
  for (int i = 0; i < files; ++i) {
    const int fd = openat(at, std::to_string(i).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
  }
  close(at);
  fusetest::Mount m(backing.path, mnt.path, 1);
  ASSERT_TRUE(m.mounted()) << m.err();
  ASSERT_EQ(m.stop(), 0) << m.err();
  int named = 0, counted = 0, summaries = 0;
  std::istringstream err(m.err());
  std::string line;
  while (std::getline(err, line)) {
    EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
    EXPECT_NE(line.rfind("forged", 0), 0u) << line;
    if (line.rfind("tarn_fuse: path too long, left out of the quota cut: ", 0) == 0) {
      ++named;
      EXPECT_NE(line.find(backing.path + "/x\\x0aforged: line/nnn"), std::string::npos) << line;
    }
    int more = 0;
    if (sscanf(line.c_str(), "tarn_fuse: %d more paths too long, left out of the quota cut in this scan", &more) == 1) {
      counted += more;
      ++summaries;
    }
  }
  // One walk at least, each naming ten and counting the rest.
  EXPECT_GE(summaries, 1);
  EXPECT_EQ(named, 10 * summaries);
  EXPECT_EQ(named + counted, files * summaries);
}

// --- requests beside name changes that wait for a walk ---

// Runs `call` on a thread of its own; its answer, or nothing when it has
// not answered within `seconds`. An unanswered call is left to finish on
// its own (the caller keeps `pending` until it may).
std::optional<bool> answered_within(double seconds, std::function<bool()> call,
                                    std::vector<std::future<bool>>* pending) {
  auto answer = std::async(std::launch::async, std::move(call));
  if (answer.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
    pending->push_back(std::move(answer));
    return std::nullopt;
  }
  return answer.get();
}

// At a full quota every refused append asks for a walk that holds changes
// of names and shrinks back until it applied, held here through the seams
// as the walk of a large tree lasts. Dozens of requests wait for it:
// renamers, each in a directory of its own (the kernel lets one change of
// names into a directory at a time), or appenders beside a truncation that
// waits (files share the turns of their appends; each appender has files
// of its own, since the kernel lets one append into a file at a time).
// statfs, and reads and writes through open files, still find a request
// thread every time: each answers within its bound (statfs waits a second
// at most for a walk), with room to spare on a busy machine.
TEST(FuseWalkCost, StatfsReadsAndWritesAnswerWhileDozensOfRequestsWaitForAWalk) {
  REQUIRE_SEAMS();
  constexpr int waiters = 40, appended_files = 128;
  const auto dir = [](int i) { return "r" + std::to_string(i); };
  const struct {
    const char* what;
    // One request that waits for the walk, and what each of the others
    // does over and over.
    std::function<int(const fusetest::Mount&)> first;
    std::function<void(const fusetest::Mount&, int i, int round)> each;
  } cases[] = {
      {"renamers",
       [&](const fusetest::Mount& m) { return exchange(m.at(dir(0) + "/a"), m.at(dir(0) + "/b")); },
       [&](const fusetest::Mount& m, int i, int) { exchange(m.at(dir(i) + "/a"), m.at(dir(i) + "/b")); }},
      {"appenders beside a truncation", [](const fusetest::Mount& m) { return truncate(m.at("cut").c_str(), 1); },
       [&](const fusetest::Mount& m, int i, int round) {
         append(m.at(dir(i) + "/" + std::to_string(round % appended_files)), std::string(4096, 'a'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::TempDir image("fuse-xfs"), backing("fuse-b"), mnt("fuse-m");
    fusetest::LoopImage xfs(image.path + "/xfs.img", backing.path, 2 * GiB);
    REQUIRE_LOOP_IMAGE(xfs);
    ASSERT_TRUE(fusetest::allocate_file(backing.path + "/base", GiB - GiB / 128 - 8 * MiB, time(nullptr) - 1000));
    empty_files(backing.path + "/d", 2000);
    for (int i = 0; i < waiters; ++i) {
      empty_files(backing.path + "/" + dir(i), appended_files);
      for (const char* name : {"a", "b"}) rig::write_file(backing.path + "/" + dir(i) + "/" + name, name);
    }
    rig::write_file(backing.path + "/cut", "cut");
    rig::write_file(backing.path + "/small", "six b\n");
    const fusetest::Seams seams;
    fusetest::Mount m(backing.path, mnt.path, 1, {}, "tarn_fuse_seams", "", seams.launch());
    ASSERT_TRUE(m.mounted()) << m.err();
    for (const size_t chunk : {static_cast<size_t>(MiB), static_cast<size_t>(4096)})
      while (append(m.at("fill"), std::string(chunk, 'f')) == 0) {
      }
    const int small = open(m.at("small").c_str(), O_RDWR);
    ASSERT_GE(small, 0);
    // A walk that holds changes back: the first request waits for it. (One
    // that began before growth was refused does not, and goes on.)
    std::future<int> first;
    for (int attempt = 0; attempt < 5 && !first.valid(); ++attempt) {
      ASSERT_TRUE(fusetest::hold_walk_entering(seams, m, "d"));
      auto probe = std::async(std::launch::async, [&] { return c.first(m); });
      if (probe.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout) {
        first = std::move(probe);
      } else {
        seams.release("-enter-d");
      }
    }
    ASSERT_TRUE(first.valid()) << "no walk held changes back";
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 1; i < waiters; ++i)
      threads.emplace_back([&, i] {
        ++started;
        for (int round = 0; !done; ++round) c.each(m, i, round);
      });
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        while (!done) append(m.at("asker"), std::string(4096, 'a'));
      });
    while (started < waiters - 1) usleep(1000);
    usleep(300000);  // their first requests reach the mount
    std::vector<std::future<bool>> pending;
    int unanswered = 0;
    for (int round = 0; round < 10 && unanswered == 0; ++round) {
      SCOPED_TRACE(round);
      const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
          {"statfs", [&] {
             struct statvfs sv;
             return statvfs(mnt.path.c_str(), &sv) == 0 && sv.f_blocks > 0;
           }},
          {"read", [&] {
             char text[16] = {};
             return pread(small, text, sizeof text, 0) == 6 && std::string(text) == "six b\n";
           }},
          {"write", [&] { return pwrite(small, "six", 3, 0) == 3; }},
      };
      for (const auto& [what, call] : calls) {
        const auto answer = answered_within(10, call, &pending);
        EXPECT_TRUE(answer.has_value()) << what << " waited more than 10 s";
        if (!answer) {
          ++unanswered;
          break;
        }
        EXPECT_TRUE(*answer) << what;
      }
    }
    seams.release("-enter-d");
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(first.get(), 0);
    for (auto& answer : pending) answer.get();
    EXPECT_EQ(close(small), 0);
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
}

}  // namespace
