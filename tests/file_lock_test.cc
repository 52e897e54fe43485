/*
 * Exercises a lock file that has one holder at a time, both between handles in one process and
 * between processes. acquire returns two layers: the outer one is false on an error, the inner one
 * when the lock is still taken after the wait. The tests therefore check both layers before they
 * use the lock.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/types.h"
#include "platform/child_process.h"
#include "platform/file_io.h"
#include "support/build_paths.h"
#include "support/home.h"

namespace vyn {
namespace {

using platform::FileLock;
using namespace std::chrono_literals;

TEST(FileLock, OneHolderAtATimeWithinAProcess) {
  test::TempDir dir;
  const auto path = dir.path() / "reader.lock";
  EXPECT_FALSE(FileLock::is_held(path));  // no file yet

  auto first = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(FileLock::is_held(path));
  auto second = FileLock::acquire(path, 50ms);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second handle on the same file must not get the lock";

  (*first)->release();
  EXPECT_FALSE(FileLock::is_held(path));
  auto third = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(third && *third);
}

TEST(FileLock, WaitingAcquireGetsTheLockWhenItIsLetGo) {
  test::TempDir dir;
  const auto path = dir.path() / "lock";
  auto held = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(held && *held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    (*held)->release();
  });
  auto waited = FileLock::acquire(path, 10s);
  // Joined before the assertions, because leaving the test with a joinable thread would terminate
  // the program.
  releaser.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);
}

TEST(FileLock, ContentStaysReadableWhileHeld) {
  test::TempDir dir;
  const auto path = dir.path() / "listener.lock";
  auto lock = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(lock && *lock);
  ASSERT_TRUE((*lock)->write_content("12345"));
  ASSERT_TRUE((*lock)->write_content("678"));  // replaces, never appends
  auto text = platform::read_regular_file(path, 64);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "678");
}

TEST(FileLock, ADeadHoldersLockIsReleasedByTheSystem) {
  test::TempDir dir;
  const auto path = dir.path() / "listener.lock";
  const auto ready = dir.path() / "ready";
  auto child = platform::Child::start(
      platform::Command::program(VYN_TEST_CHILD, {"hold-lock", path.string(), ready.string()}));
  ASSERT_TRUE(child) << child.error().message();
  // Waits up to 1000 times 10 ms, about ten seconds, for the child's ready file, so the checks
  // below do not run before the child has the lock.
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(ready));
  EXPECT_TRUE(FileLock::is_held(path));
  auto refused = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  terminate_pid(child->pid());
  child->release();
  // The wait leaves the system time to drop the lock after the child is terminated.
  auto taken = FileLock::acquire(path, 5s);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
}

}  // namespace
}  // namespace vyn
