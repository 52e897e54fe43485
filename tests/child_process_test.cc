#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/process.h"
#include "support/home.h"
#include "support/build_paths.h"

namespace vyn::platform {
namespace {

using namespace std::chrono_literals;

const std::atomic<bool> never{false};

ChildOutput run(const std::vector<std::string>& args, bool capture_stderr) {
  auto child = Child::spawn(VYN_TEST_CHILD, args, capture_stderr);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto output = child->collect(never);
  EXPECT_TRUE(output.has_value());
  child->release();
  return output.value_or(ChildOutput{});
}

TEST(ChildProcess, CollectsBothStreamsAndTheExitCode) {
  auto output = run({"both", "to out", "to err"}, true);
  EXPECT_EQ(output.out, "to out");
  EXPECT_EQ(output.err, "to err");
  EXPECT_EQ(output.exit_code, 0);

  EXPECT_EQ(run({"exit", "7"}, false).exit_code, 7);
}

TEST(ChildProcess, StandardErrorGoesToTheNullDeviceUnlessCaptured) {
  auto output = run({"both", "to out", "to err"}, false);
  EXPECT_EQ(output.out, "to out");
  EXPECT_EQ(output.err, "");
}

TEST(ChildProcess, ArgumentsAreNotInterpretedByAShell) {
  EXPECT_EQ(run({"echo", "$HOME; echo 'x' | cat"}, false).out, "$HOME; echo 'x' | cat");
}

TEST(ChildProcess, LargeOutputOnBothStreamsDoesNotStall) {
  auto output = run({"big", "1000000"}, true);
  EXPECT_EQ(output.out.size(), 1000000u);
  EXPECT_EQ(output.err.size(), 1000000u);
}

TEST(ChildProcess, MissingProgramFailsToSpawn) {
  auto child = Child::spawn("vyn-no-such-program-here", {}, true);
  ASSERT_FALSE(child.has_value());
  EXPECT_TRUE(static_cast<bool>(child.error()));
}

TEST(ChildProcess, CollectedChildStaysUnreapedUntilReleased) {
  auto child = Child::spawn(VYN_TEST_CHILD, {"exit", "0"}, false);
  ASSERT_TRUE(child.has_value());
  auto pid = child->pid();
  ASSERT_TRUE(child->collect(never).has_value());
  EXPECT_TRUE(pid_alive(pid)) << "the exited child must keep its pid until released";
  child->release();
  EXPECT_TRUE(test::wait_until_dead(pid));
}

TEST(ChildProcess, AbandonReturnsPromptlyAndDestructorKills) {
  std::uint32_t pid = 0;
  {
    auto child = Child::spawn(VYN_TEST_CHILD, {"sleep", "10"}, true);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    std::atomic<bool> abandon{true};
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(child->collect(abandon).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_TRUE(test::wait_until_dead(pid));
}

TEST(ChildProcess, MovedFromChildLeavesTheProcessToTheNewOwner) {
  auto child = Child::spawn(VYN_TEST_CHILD, {"echo", "moved"}, false);
  ASSERT_TRUE(child.has_value());
  Child owner(std::move(*child));
  auto output = owner.collect(never);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->out, "moved");
  owner.release();
}

}  // namespace
}  // namespace vyn::platform
