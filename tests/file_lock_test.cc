/*
 * Tests an exclusive lock on a file between handles in one process, between threads and between
 * processes. acquire answers on two levels: the outer result is empty when the file can't serve as
 * a lock, and the inner one is empty when another holder kept it until the wait ran out. Hence the
 * asserts test both `first` and `*first`. A held lock ends with release() or with the holder's
 * process.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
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
  // After a release the same path can be locked again, even without waiting.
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
  // The join comes before the asserts, because a failed ASSERT returns, and destroying a thread
  // that is still joinable ends the process.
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
  // Writing over the old text without cutting it would leave "67845".
  ASSERT_TRUE((*lock)->write_content("678"));  // replaces, never appends
  auto text = platform::read_regular_file(path, 64);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "678");
}

// The holder writes its name into the lock file: a lock file that is another name for some
// other file (a second hard link, or a link) is refused and that file left as it was.
TEST(FileLock, ALockFileThatIsAnotherFilesNameIsRefusedAndLeftAlone) {
  test::TempDir dir;
  const auto precious = dir.path() / "precious.txt";
  test::write_file(precious, "the user's own file");
  struct Case {
    const char* name;
    bool (*make)(const std::filesystem::path& from, const std::filesystem::path& to);
  };
  const Case cases[] = {
      {"listener.lock",
       [](const std::filesystem::path& from, const std::filesystem::path& to) {
         std::error_code ec;
         std::filesystem::create_hard_link(from, to, ec);
         return !ec;
       }},
      {"reader.lock",
       [](const std::filesystem::path& from, const std::filesystem::path& to) {
         std::error_code ec;
         std::filesystem::create_symlink(from, to, ec);
         return !ec;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    // Some systems don't let the test make links. Skipping by hand leaves the other case to run,
    // where GTEST_SKIP would end the whole test.
    if (!c.make(precious, path)) {
      std::cout << "[  SKIPPED ] cannot make " << c.name << " as a link here\n";
      continue;
    }
    auto lock = FileLock::acquire(path, 0ms);
    // Refusal shows in the outer result, as an error and not as a busy lock.
    EXPECT_FALSE(lock) << "a link was taken as a lock file";
    EXPECT_EQ(platform::read_regular_file(precious, 64).value_or(""), "the user's own file");
  }
}

TEST(FileLock, ADeadHoldersLockIsReleasedByTheSystem) {
  test::TempDir dir;
  const auto path = dir.path() / "listener.lock";
  const auto ready = dir.path() / "ready";
  auto child = platform::Child::start(
      platform::Command::program(VYN_TEST_CHILD, {"hold-lock", path.string(), ready.string()}));
  ASSERT_TRUE(child) << child.error().message();
  // Waits up to about 1000 * 10 ms = 10 s for the child to signal that it holds the lock.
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
  // The wait leaves the system time to end the child and drop its lock.
  auto taken = FileLock::acquire(path, 5s);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
}

}  // namespace
}  // namespace vyn
