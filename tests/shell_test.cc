#include "platform/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/system.h"
#include "support/build_paths.h"

namespace vyn::platform {
namespace {

using namespace std::chrono_literals;

// The test child run through the shell: the same command line for sh and cmd.exe.
std::string test_child(const std::string& args) {
  return "\"" + std::string(VYN_TEST_CHILD) + "\" " + args;
}

// The shell's own line ends ("\r\n" from cmd.exe) are not what these tests are about.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

TEST(Shell, CapturesOutputFeedsInputAddsEnvironmentAndReportsTheExitCode) {
  struct Case {
    std::string posix;
    std::string windows;
    std::string input;
    std::vector<std::pair<std::string, std::string>> env;
    std::string out;
    int exit_code;
  };
  const Case cases[] = {
      {"echo hello", "echo hello", "", {}, "hello", 0},
      {"exit 3", "exit 3", "", {}, "", 3},
      {test_child("cat"),
       test_child("cat"),
       "a body\nwith two lines",
       {},
       "a body\nwith two lines",
       0},
      {"printf %s \"$VYN_FROM/$VYN_MESSAGE_ID\"",
       "echo %VYN_FROM%/%VYN_MESSAGE_ID%",
       "",
       {{"VYN_FROM", "alice"}, {"VYN_MESSAGE_ID", "42"}},
       "alice/42",
       0},
  };
  for (const auto& c : cases) {
    const std::string& command = is_windows() ? c.windows : c.posix;
    auto result = run_shell(command, c.input, c.env, 10s);
    ASSERT_TRUE(result) << command << ": " << result.error().message();
    std::string out = result->out;
    if (is_windows()) std::erase(out, '\r');
    EXPECT_EQ(trimmed(out), c.out) << command;
    EXPECT_EQ(result->exit_code, c.exit_code) << command;
    EXPECT_FALSE(result->timed_out) << command;
  }
}

TEST(Shell, ACommandPastItsLimitIsKilled) {
  // Through the shell, so that the shell and the program it started must both be ended.
  const std::string command = test_child("sleep 5") + " && echo late";
  auto start = std::chrono::steady_clock::now();
  auto result = run_shell(command, "", {}, 300ms);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->exit_code, -1);
  EXPECT_EQ(result->out, "");
  // Killed, not waited for: well before the command's own five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(Shell, ACommandThatPrintsTooMuchOrIsCancelledIsKilled) {
  const std::string large(4 << 20, 'x');
  struct Case {
    const char* label;
    std::string command;
    std::string input;
    ShellStops stops;
    bool too_large;
    bool cancelled;
  };
  const Case cases[] = {
      {"output past the cap", test_child("cat"), large, {1 << 16, {}}, true, false},
      // Cancelled on the third look, once the command is surely running.
      {"cancelled while silent",
       test_child("sleep 30") + " && echo late",
       "",
       {ShellStops{}.max_output, [looks = 0]() mutable { return ++looks > 2; }},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = run_shell(c.command, c.input, {}, 60s, c.stops);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output_too_large, c.too_large);
    EXPECT_EQ(result->cancelled, c.cancelled);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->exit_code, -1);
    EXPECT_LE(result->out.size(), c.stops.max_output);
  }
}

TEST(Shell, LargeInputAndOutputDoNotDeadlockAndUnreadInputDoesNotHang) {
  std::string large(4 << 20, 'x');
  auto echoed = run_shell(test_child("cat"), large, {}, 30s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out.size(), large.size());
  auto ignored = run_shell("exit 0", large, {}, 30s);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->exit_code, 0);
  EXPECT_FALSE(ignored->timed_out);
}

}  // namespace
}  // namespace vyn::platform
