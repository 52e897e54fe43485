#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/types.h"
#include "platform/child_process.h"
#include "platform/system.h"
#include "support/build_paths.h"
#include "support/home.h"

namespace vyn {
namespace {

TEST(ProcessProbes, AliveOnlyForARunningProcess) {
  EXPECT_TRUE(pid_alive(platform::current_pid()));
  EXPECT_FALSE(pid_alive(test::dead_pid()));
  // Ids that cannot name one process (0 would address a process group on POSIX; a value
  // above the platform's pid range would wrap) are never alive.
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(4294967295u));
  EXPECT_FALSE(pid_alive(2147483648u));
}

// A child that has exited but is still held (unreaped; its handle open) exists and is alive
// by pid_alive, but no longer runs.
TEST(ProcessProbes, RunningOnlyUntilTheProcessEndsEvenWhileItIsHeld) {
  EXPECT_TRUE(platform::pid_running(platform::current_pid()));
  EXPECT_FALSE(platform::pid_running(test::dead_pid()));
  EXPECT_FALSE(platform::pid_running(0));

  auto child = platform::Child::start(platform::Command::program(VYN_TEST_CHILD, {"exit", "0"}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(pid_alive(child->pid()));
  EXPECT_FALSE(platform::pid_running(child->pid()));
  child->release();
}

// Stop relies on this: once end_processes returns, none of the processes runs any more.
TEST(ProcessProbes, EndProcessesReturnsOnceTheyHaveEnded) {
  auto first = test::start_sleeper();
  auto second = test::start_sleeper();
  platform::end_processes({first.pid(), second.pid()}, std::chrono::seconds(1));
  EXPECT_FALSE(platform::pid_running(first.pid()));
  EXPECT_FALSE(platform::pid_running(second.pid()));
}

TEST(ProcessProbes, TerminateKillsTheProcessAndIgnoresIdsThatNameNone) {
  auto child = test::start_sleeper();
  ASSERT_TRUE(pid_alive(child.pid()));

  // None of these may reach this process or its group.
  terminate_pid(0);
  terminate_pid(4294967295u);
  terminate_pid(test::dead_pid());

  terminate_pid(child.pid());
  auto output = child.wait();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_NE(output->exit_code, 0);  // ended by the kill, well before its 30 seconds
  child.release();
  EXPECT_TRUE(test::wait_until_dead(child.pid()));
}

TEST(ProcessProbes, TerminationRefusesIdsThatAreNotOneOrdinaryProcess) {
  auto child = test::start_sleeper();
  // pid 1 is init on POSIX: terminating it takes the whole system (or container) down.
  EXPECT_FALSE(platform::is_terminable_pid(0));
  EXPECT_FALSE(platform::is_terminable_pid(1));
  EXPECT_TRUE(platform::is_terminable_pid(child.pid()));
  if (!platform::is_windows()) {
    EXPECT_FALSE(platform::is_terminable_pid(2147483648u));
  }
}

TEST(ProcessProbes, StartTimeIsWhenTheProcessStarted) {
  using namespace std::chrono_literals;
  const auto before = std::chrono::system_clock::now();
  auto child = test::start_sleeper();
  const auto after = std::chrono::system_clock::now();

  auto started = platform::process_start_time(child.pid());
  ASSERT_TRUE(started);
  // Linux knows the start to a clock tick after boot, and boot to the second.
  EXPECT_GT(*started, before - 2s);
  EXPECT_LT(*started, after + 2s);
  auto own = platform::process_start_time(platform::current_pid());
  ASSERT_TRUE(own);
  EXPECT_LT(*own, after + 2s);

  EXPECT_FALSE(platform::process_start_time(0));
  EXPECT_FALSE(platform::process_start_time(test::dead_pid()));
}

TEST(ProcessProbes, ParentPidIsTheProcessThatStartedUs) {
  // The child reports what parent_pid says in it; its real parent is this process.
  auto child = platform::Child::start(platform::Command::program(VYN_TEST_CHILD, {"parent"}));
  ASSERT_TRUE(child);
  auto output = child->wait();
  child->release();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out, std::to_string(platform::current_pid()));
}

}  // namespace
}  // namespace vyn
