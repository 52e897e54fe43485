#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/types.h"
#include "platform/child_process.h"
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

TEST(ProcessProbes, TerminateKillsTheProcessAndIgnoresIdsThatNameNone) {
  auto child = test::start_sleeper();
  ASSERT_TRUE(pid_alive(child.pid()));

  // None of these may reach this process or its group.
  terminate_pid(0);
  terminate_pid(4294967295u);
  terminate_pid(test::dead_pid());

  terminate_pid(child.pid());
  std::atomic<bool> never{false};
  auto output = child.collect(never);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_NE(output->exit_code, 0);  // ended by the kill, well before its 30 seconds
  child.release();
  EXPECT_TRUE(test::wait_until_dead(child.pid()));
}

}  // namespace
}  // namespace vyn
