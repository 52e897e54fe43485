/*
 * Runs real child processes, mostly a helper program at the path VYN_TEST_CHILD, and checks their
 * output, their exit codes and which stop ended them. Two tables drive run_child for whole runs;
 * the later cases hold a Child themselves to check failed starts, killed grandchildren, the life
 * of a pid, the destructor and moves. There the order is start, wait, release, and the pid stays
 * taken until the release. Commands go either straight to a program or through the platform's
 * shell, which decides how strictly output is compared.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/build_paths.h"
#include "support/home.h"

namespace vyn::platform {
namespace {

using namespace std::chrono_literals;

Command test_child(std::vector<std::string> args) {
  return Command::program(VYN_TEST_CHILD, std::move(args));
}

// The test child on a shell line: the same text for sh and cmd.exe.
std::string test_child_line(const std::string& args) {
  // The quotes keep a path with spaces one word. The args are added as they are, so a caller must
  // quote what needs it, as the hold-lock line does with its paths.
  return "\"" + std::string(VYN_TEST_CHILD) + "\" " + args;
}

Command shell_line(const std::string& posix, const std::string& windows) {
  return Command::shell(is_windows() ? windows : posix);
}

// The shell's own line ends ("\r\n" from cmd.exe) are not what these tests are about.
std::string without_line_ends(std::string text) {
  // Carriage returns go first, because the loop below would stop at one. "hello\r\n" becomes
  // "hello", while a line break inside the text stays as a plain newline.
  std::erase(text, '\r');
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Not a limit under test: a child that outlives it fails the case instead of hanging it.
constexpr auto ROOMY_LIMIT = 60s;

TEST(ChildProcess, RunsProgramsAndShellLinesWithTheirInputOutputAndEnvironment) {
  test::ScopedEnv inherited("VYN_CHILD_TEST_VAR", "inherited");
  // 4 << 20 is 4,194,304 bytes, far more than a pipe usually holds, so a caller that wrote all its
  // input before reading any output would block against a child that echoes.
  const std::string large(4 << 20, 'x');
  struct Case {
    const char* label;
    Command command;
    // An empty setup gives no input and no extra variables, and throws standard error away, as the
    // second case shows.
    ChildSetup setup;
    std::string out;
    std::string err;
    int exit_code;
  };
  const Case cases[] = {
      {"both streams captured",
       test_child({"both", "to out", "to err"}),
       {.error_stream = ErrorStream::Capture},
       "to out",
       "to err",
       0},
      {"standard error discarded", test_child({"both", "to out", "to err"}), {}, "to out", "", 0},
      {"the exit code", test_child({"exit", "7"}), {}, "", "", 7},
      {"arguments reach the program as given, no shell between",
       test_child({"echo", "$HOME; echo 'x' | cat"}),
       {},
       "$HOME; echo 'x' | cat",
       "",
       0},
      {"input to a program",
       test_child({"cat"}),
       {.input = "a body\nwith two lines"},
       "a body\nwith two lines",
       "",
       0},
      {"large output on both streams does not stall",
       test_child({"big", "1000000"}),
       {.error_stream = ErrorStream::Capture},
       std::string(1000000, 'x'),
       std::string(1000000, 'x'),
       0},
      {"a shell line", Command::shell("echo hello"), {}, "hello", "", 0},
      {"a shell line's exit code", Command::shell("exit 3"), {}, "", "", 3},
      {"input through the shell",
       Command::shell(test_child_line("cat")),
       {.input = "a body\nwith two lines"},
       "a body\nwith two lines",
       "",
       0},
      {"extra variables, one replacing an inherited one",
       shell_line("printf %s \"$VYN_FROM/$VYN_MESSAGE_ID/$VYN_CHILD_TEST_VAR\"",
                  "echo %VYN_FROM%/%VYN_MESSAGE_ID%/%VYN_CHILD_TEST_VAR%"),
       {.extra_env = {{"VYN_FROM", "alice"},
                      {"VYN_MESSAGE_ID", "42"},
                      {"VYN_CHILD_TEST_VAR", "given"}}},
       "alice/42/given",
       "",
       0},
      {"large input and output at once do not deadlock",
       Command::shell(test_child_line("cat")),
       {.input = large},
       large,
       "",
       0},
      // The shell closes its input at once and its output a little later, so that the
      // caller's write meets a pipe without a reader (SIGPIPE on POSIX).
      {"input the child does not read neither blocks nor ends the caller",
       shell_line("exec 0<&-; sleep 0.2", "exit 0"),
       {.input = large},
       "",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The output cap stays at its default, which must be above the 4 MiB that one case echoes.
    auto result = run_child(c.command, c.setup, {.limit = ROOMY_LIMIT});
    ASSERT_TRUE(result) << result.error().message();
    // A program's output is compared byte for byte; only a shell line's is trimmed, so a stray
    // line end from a program started directly still fails.
    const std::string out = c.command.is_shell_line ? without_line_ends(result->out) : result->out;
    // Compared inside EXPECT_TRUE so that a failure prints the size and the first 100 bytes, not
    // megabytes of text.
    EXPECT_TRUE(out == c.out) << out.size() << " bytes: " << out.substr(0, 100);
    EXPECT_TRUE(result->err == c.err)
        << result->err.size() << " bytes: " << result->err.substr(0, 100);
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_FALSE(result->timed_out || result->output_too_large || result->cancelled);
  }
}

TEST(ChildProcess, AStopKillsTheChildAndSaysWhichStopItWas) {
  const std::string large(4 << 20, 'x');
  struct Case {
    const char* label;
    Command command;
    ChildSetup setup;
    ChildStops stops;
    bool timed_out;
    bool too_large;
    bool cancelled;
  };
  // Exactly one flag is true in each row. In the row for both streams, each stream carries 100000
  // bytes, under the cap of 150000, and only their sum of 200000 passes it. The cancel callback
  // answers false twice and true from its third call on, so that row passes only if a silent child
  // is polled repeatedly.
  const Case cases[] = {
      // Through the shell, so that the shell and the program it started must both be ended.
      {"past the limit",
       Command::shell(test_child_line("sleep 30") + " && echo late"),
       {},
       {.limit = 300ms},
       true,
       false,
       false},
      {"output past the cap",
       test_child({"cat"}),
       {.input = large},
       {.limit = ROOMY_LIMIT, .max_output = 1 << 16},
       false,
       true,
       false},
      {"both streams count toward the cap",
       test_child({"big", "100000"}),
       {.error_stream = ErrorStream::Capture},
       {.limit = ROOMY_LIMIT, .max_output = 150000},
       false,
       true,
       false},
      {"cancelled while silent",
       Command::shell(test_child_line("sleep 30") + " && echo late"),
       {},
       {.limit = ROOMY_LIMIT, .cancelled = [looks = 0]() mutable { return ++looks > 2; }},
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = run_child(c.command, c.setup, c.stops);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->timed_out, c.timed_out);
    EXPECT_EQ(result->output_too_large, c.too_large);
    EXPECT_EQ(result->cancelled, c.cancelled);
    // A stopped child has no exit code of its own to report, and -1 stands for that.
    EXPECT_EQ(result->exit_code, -1);
    // What was read beyond the cap must not be handed back: the two streams together stay within
    // it.
    EXPECT_LE(result->out.size() + result->err.size(), c.stops.max_output);
    // The shell prints "late" only if the sleep before && ended well, so finding it would mean the
    // shell outlived the stop.
    EXPECT_EQ(result->out.find("late"), std::string::npos);
  }
}

// The grandchild holds a file lock for 30 s: the lock comes free well before that only when
// the stop killed it with the shell that started it.
TEST(ChildProcess, AStopKillsWhatTheChildStartedToo) {
  test::TempDir dir;
  const auto lock = dir.path() / "held.lock";
  const auto ready = dir.path() / "ready";
  const std::string line =
      test_child_line("hold-lock \"" + lock.string() + "\" \"" + ready.string() + "\"");
  auto child = Child::start(Command::shell(line + " && echo late"));
  ASSERT_TRUE(child) << child.error().message();
  // The ready file triggers the cancel, so the stop comes only once the grandchild is at work. An
  // earlier stop could end it before it took the lock, and the test would pass without proving
  // anything.
  auto result = child->wait(
      {.limit = ROOMY_LIMIT, .cancelled = [&] { return std::filesystem::exists(ready); }});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->cancelled);
  // Ten seconds leave a killed process time to go, yet are well short of the 30 for which a
  // survivor would hold the lock.
  auto taken = FileLock::acquire(lock, 10s);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(*taken) << "the grandchild still holds the lock";
}

TEST(ChildProcess, AMissingProgramFailsToStart) {
  auto child = Child::start(Command::program("vyn-no-such-program-here"));
  // Without a shell between, a missing program shows as an error from start, not as a child with a
  // failing exit code.
  ASSERT_FALSE(child.has_value());
  EXPECT_TRUE(static_cast<bool>(child.error()));
}

TEST(ChildProcess, AnExitedChildKeepsItsPidUntilReleased) {
  auto child = Child::start(test_child({"exit", "0"}));
  ASSERT_TRUE(child.has_value());
  auto pid = child->pid();
  ASSERT_TRUE(child->wait().has_value());
  // If the pid were given up at exit, the system could hand it to another process, and whoever
  // still used the number would reach the wrong one.
  EXPECT_TRUE(pid_alive(pid)) << "the exited child must keep its pid until released";
  child->release();
  EXPECT_TRUE(test::wait_until_dead(pid));
}

TEST(ChildProcess, TheDestructorKillsAChildStillRunning) {
  // Declared outside the block because the child is destroyed at its closing brace and only the
  // number is left to check.
  std::uint32_t pid = 0;
  {
    auto child = test::start_sleeper();
    pid = child.pid();
  }
  EXPECT_TRUE(test::wait_until_dead(pid));
}

TEST(ChildProcess, AMovedChildBelongsToItsNewOwner) {
  auto child = Child::start(test_child({"echo", "moved"}));
  ASSERT_TRUE(child.has_value());
  // The moved-from child is still destroyed when the test ends, so it must no longer lay claim to
  // the process.
  Child owner(std::move(*child));
  auto result = owner.wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out, "moved");
  owner.release();
}

}  // namespace
}  // namespace vyn::platform
