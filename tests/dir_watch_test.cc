#include "platform/dir_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/home.h"

namespace vyn::platform {
namespace {

using namespace std::chrono_literals;

TEST(DirectoryWatch, WakesOnAFileCreatedByAnotherThreadAndTimesOutOtherwise) {
  test::TempDir dir;
  auto watch = DirectoryWatch::open(dir.path());
  ASSERT_TRUE(watch.watching());
  EXPECT_FALSE(watch.wait(50ms));

  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    std::ofstream(dir.path() / "spooled") << "x";
  });
  EXPECT_TRUE(watch.wait(10s));
  writer.join();
}

TEST(DirectoryWatch, ChangesBetweenTwoWaitsCountOnce) {
  test::TempDir dir;
  auto watch = DirectoryWatch::open(dir.path());
  for (int i = 0; i < 50; ++i) std::ofstream(dir.path() / ("m" + std::to_string(i))) << i;
  EXPECT_TRUE(watch.wait(10s));
  // The wait above must use up the 50 creations together; one left over would end this wait early.
  EXPECT_FALSE(watch.wait(50ms));

  // Renames and removals are changes too.
  std::filesystem::rename(dir.path() / "m0", dir.path() / "renamed");
  EXPECT_TRUE(watch.wait(10s));
  EXPECT_FALSE(watch.wait(50ms));
  std::filesystem::remove(dir.path() / "renamed");
  EXPECT_TRUE(watch.wait(10s));
}

TEST(DirectoryWatch, IgnoredEntriesAndAttributeChangesAreNoChange) {
  test::TempDir dir;
  std::ofstream(dir.path() / "spool.db-shm") << "x";
  std::ofstream(dir.path() / "spool.db") << "x";
  auto watch = DirectoryWatch::open(dir.path(), {"spool.db-shm"});
  ASSERT_TRUE(watch.watching());

  // What a reader's open of a database does: resize and write its index, and (as root)
  // change its files' attributes.
  std::filesystem::resize_file(dir.path() / "spool.db-shm", 32768);
  std::ofstream(dir.path() / "spool.db-shm", std::ios::app) << "y";
  std::filesystem::permissions(dir.path() / "spool.db", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  EXPECT_FALSE(watch.wait(200ms));

  // Another entry changing among them still counts, the ignored changes with it once.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    std::ofstream(dir.path() / "spool.db-shm", std::ios::app) << "z";
    std::ofstream(dir.path() / ".has-messages");
  });
  EXPECT_TRUE(watch.wait(10s));
  writer.join();
  EXPECT_FALSE(watch.wait(50ms));
}

TEST(DirectoryWatch, WakeEndsTheCurrentOrTheNextWait) {
  test::TempDir dir;
  auto watch = DirectoryWatch::open(dir.path());

  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    watch.wake();
  });
  EXPECT_TRUE(watch.wait(10s));
  waker.join();

  watch.wake();
  // Wakes don't add up: two calls before a wait end that one wait, and the next times out.
  watch.wake();
  EXPECT_TRUE(watch.wait(10s));
  EXPECT_FALSE(watch.wait(50ms));
}

TEST(DirectoryWatch, AMissingDirectoryIsNotWatchedButWaitsAndWakes) {
  test::TempDir dir;
  // With no directory to watch, wait still runs out its timeout and wake still ends it.
  auto watch = DirectoryWatch::open(dir.path() / "missing");
  EXPECT_FALSE(watch.watching());
  EXPECT_FALSE(watch.wait(50ms));
  watch.wake();
  EXPECT_TRUE(watch.wait(10s));
}

TEST(DirectoryWatch, AMovedWatchKeepsWorking) {
  test::TempDir dir;
  auto first = DirectoryWatch::open(dir.path());
  DirectoryWatch second = std::move(first);
  std::ofstream(dir.path() / "after-move") << "x";
  EXPECT_TRUE(second.wait(10s));
}

// A deferred watch makes no watch until it is first waited on; that wait cannot know what
// changed before and returns at once, after which it watches as any other.
TEST(DirectoryWatch, ADeferredWatchStartsAtItsFirstWait) {
  test::TempDir dir;
  auto watch = DirectoryWatch::deferred(dir.path(), {"ignored"});
  EXPECT_FALSE(watch.watching());
  EXPECT_TRUE(watch.wait(10s));
  EXPECT_TRUE(watch.watching());
  EXPECT_FALSE(watch.wait(50ms));
  std::ofstream(dir.path() / "ignored") << "x";
  EXPECT_FALSE(watch.wait(50ms));
  std::ofstream(dir.path() / "spooled") << "x";
  EXPECT_TRUE(watch.wait(10s));

  // Woken before it started: the first wait returns at once, and the wake is not left over.
  auto woken = DirectoryWatch::deferred(dir.path());
  woken.wake();
  EXPECT_TRUE(woken.wait(10s));
  EXPECT_TRUE(woken.wait(10s));  // the wake
  EXPECT_FALSE(woken.wait(50ms));
}

// A watch that ends leaves its system resources to the next watch of the process: what
// changed in the old one's directory, unread, is no change for the new one.
TEST(DirectoryWatch, ANewWatchHearsNothingOfAnEndedOne) {
  test::TempDir old_dir;
  test::TempDir new_dir;
  for (int round = 0; round < 3; ++round) {
    {
      auto ended = DirectoryWatch::open(old_dir.path());
      for (int i = 0; i < 20; ++i) std::ofstream(old_dir.path() / ("m" + std::to_string(i))) << i;
    }
    auto next = DirectoryWatch::open(new_dir.path());
    ASSERT_TRUE(next.watching());
    for (int i = 0; i < 20; ++i) std::ofstream(old_dir.path() / ("n" + std::to_string(i))) << i;
    EXPECT_FALSE(next.wait(100ms)) << "round " << round;
    std::ofstream(new_dir.path() / ("x" + std::to_string(round))) << "x";
    EXPECT_TRUE(next.wait(10s));
  }
}

}  // namespace
}  // namespace vyn::platform
