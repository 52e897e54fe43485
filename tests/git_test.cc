/*
 * Runs run_git and machine_name against real child processes and compares results, error codes and
 * exact messages. Some cases use the installed git; the others put a copy of the test child on
 * PATH as git or hostname and pick its behaviour through environment variables that it inherits.
 * PATH and those variables belong to the whole process, so each case sets them up before the call
 * and holds them in scoped objects while it runs.
 */
#include "common/git.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/build_paths.h"
#include "support/home.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// A backslash as preferred separator means Windows, where PATH entries are split by semicolons
// because a colon follows the drive letter.
constexpr char PATH_LIST_SEPARATOR = fs::path::preferred_separator == '\\' ? ';' : ':';

// A directory put first on PATH that holds copies of the test child under given names
// (git, hostname), with the platform's executable extension.
class FakeBin {
 public:
  // With keep_rest_of_path false, PATH is this directory alone, so a program not copied here
  // cannot be found through it.
  explicit FakeBin(std::initializer_list<const char*> names, bool keep_rest_of_path = true)
      : path_("PATH",
              dir_.path().string() +
                  (keep_rest_of_path ? PATH_LIST_SEPARATOR + platform::get_env("PATH").value_or("")
                                     : std::string())) {
    // The copy takes the child's own extension: git becomes git.exe when the child is an .exe and
    // stays plain git when it has none.
    fs::path child(VYN_TEST_CHILD);
    for (const char* name : names)
      fs::copy_file(child, dir_.path() / (std::string(name) + child.extension().string()));
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  // Declared before path_ because path_ is built from its path; destruction runs in reverse, so
  // the PATH override ends before the directory goes.
  TempDir dir_;
  ScopedEnv path_;
};

// For the fake-git cases where the limit is not under test: Wine starts processes slowly.
constexpr auto ROOMY_LIMIT = 10s;

// Wine has no git; there the runner is exercised through the fake one only.
bool no_real_git_on_windows() { return platform::is_windows() && !run_git({"--version"}, 5s); }

// An unexpected success is recorded as a failure and returned as Failed. Callers that expect
// another code in an ASSERT_EQ then stop before they call error() on a result that holds a value.
ErrorCode code_of(const Result<std::string>& result) {
  EXPECT_FALSE(result.has_value()) << "unexpected output: " << result.value_or("");
  return result.has_value() ? ErrorCode::Failed : result.error().code;
}

TEST(GitError, MessagesAreFixed) {
  struct Case {
    GitError error;
    ErrorCode code;
    const char* message;
  };
  // Standard error is trimmed at both ends, so "\n fatal: no\r\n" leaves "fatal: no"; an empty one
  // still leaves the prefix with its trailing space.
  const Case cases[] = {
      {git_spawn_failed(), ErrorCode::SpawnFailed, "git: spawn failed (binary missing?)"},
      {git_timed_out(), ErrorCode::Timeout, "git: timed out"},
      {git_nonzero_exit("\n fatal: no\r\n"), ErrorCode::NonzeroExit,
       "git: nonzero exit: fatal: no"},
      {git_nonzero_exit(""), ErrorCode::NonzeroExit, "git: nonzero exit: "},
      {git_io_error("broken pipe"), ErrorCode::Io, "git: io error: broken pipe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.message;
    EXPECT_EQ(c.error.message, c.message);
  }
}

TEST(RunGit, RealGitVersionIsTrimmed) {
  if (no_real_git_on_windows()) GTEST_SKIP() << "git is not installed";
  auto version = run_git({"--version"}, GIT_TIME_LIMIT);
  ASSERT_TRUE(version.has_value()) << version.error().message;
  EXPECT_TRUE(version->starts_with("git version ")) << *version;
  EXPECT_FALSE(version->ends_with("\n"));
}

TEST(RunGit, RealGitNonzeroExitCarriesItsStandardErrorTrimmed) {
  if (no_real_git_on_windows()) GTEST_SKIP() << "git is not installed";
  TempDir dir;
  auto missing = (dir.path() / "missing").string();
  auto result = run_git({"-C", missing, "status"}, GIT_TIME_LIMIT);
  ASSERT_EQ(code_of(result), ErrorCode::NonzeroExit);
  const auto& message = result.error().message;
  // Only the prefix is compared, as the rest of the text is git's own wording.
  EXPECT_TRUE(message.starts_with("git: nonzero exit: fatal: ")) << message;
  EXPECT_FALSE(message.ends_with("\n"));
}

TEST(RunGit, ConcurrentCallsShareNothing) {
  if (no_real_git_on_windows()) GTEST_SKIP() << "git is not installed";
  std::vector<std::thread> threads;
  // Atomic because the four threads count into it at once; it is read after they are joined.
  std::atomic<int> successes{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (run_git({"--version"}, 5s)) ++successes;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(successes.load(), 4);
}

TEST(RunGit, NoGitOnThePathIsSpawnFailed) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto result = run_git({"--version"}, GIT_TIME_LIMIT);
  ASSERT_EQ(code_of(result), ErrorCode::SpawnFailed);
  EXPECT_EQ(result.error().message, "git: spawn failed (binary missing?)");
}

TEST(RunGit, ArgumentsArePassedUnchangedAndOutputIsTrimmed) {
  FakeBin bin{"git"};
  ScopedEnv mode("FAKE_GIT_MODE", "print-args");
  auto result = run_git({"", "  ", "-C", "a dir; rm -rf x", "$HOME"}, ROOMY_LIMIT);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The child prints each argument on a line, so its output starts with an empty line and one of
  // two spaces. Trimming the whole output removes both, along with the last line break; the
  // semicolon and $HOME arrive intact because no shell reads them.
  EXPECT_EQ(*result, "-C\na dir; rm -rf x\n$HOME");
}

TEST(RunGit, NonzeroExitWithoutStandardError) {
  FakeBin bin{"git"};
  ScopedEnv mode("FAKE_GIT_MODE", "print-args");
  ScopedEnv code("FAKE_GIT_EXIT", "3");
  auto result = run_git({"x"}, ROOMY_LIMIT);
  ASSERT_EQ(code_of(result), ErrorCode::NonzeroExit);
  // The child did print "x", but to standard output, which is not part of the message.
  EXPECT_EQ(result.error().message, "git: nonzero exit: ");
}

TEST(RunGit, StandardErrorLineOfAFailingGit) {
  FakeBin bin{"git"};
  ScopedEnv mode("FAKE_GIT_MODE", "stderr-fail");
  auto result = run_git({"status"}, ROOMY_LIMIT);
  ASSERT_EQ(code_of(result), ErrorCode::NonzeroExit);
  EXPECT_EQ(result.error().message, "git: nonzero exit: fatal: bad thing");
}

TEST(RunGit, InvalidUtf8BecomesReplacementCharacters) {
  FakeBin bin{"git"};
  ScopedEnv mode("FAKE_GIT_MODE", "invalid-utf8");
  auto result = run_git({}, ROOMY_LIMIT);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The child writes "ok" and the bytes FF FE; each invalid byte becomes its own U+FFFD, encoded
  // as EF BF BD.
  EXPECT_EQ(*result, "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RunGit, HungGitIsKilledAtTheLimit) {
  FakeBin bin{"git"};
  ScopedEnv mode("FAKE_GIT_MODE", "sleep");
  auto pid_file = bin.dir() / "git.pid";
  ScopedEnv pid_path("FAKE_GIT_PID_FILE", pid_file.string());

  auto start = std::chrono::steady_clock::now();
  auto result = run_git({}, GIT_TIME_LIMIT);
  // The child sleeps 10 s, so a return within 3 s shows that the limit ended the call and not the
  // child's exit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_EQ(code_of(result), ErrorCode::Timeout);
  EXPECT_EQ(result.error().message, "git: timed out");

  // On a very slow start git may be killed before it wrote its pid; it is gone then too.
  std::uint32_t pid = 0;
  // A missing or empty file leaves pid at 0, which skips the check below.
  std::ifstream(pid_file) >> pid;
  if (pid != 0) {
    EXPECT_TRUE(test::wait_until_dead(pid)) << "git must be gone when the call returns";
  }
}

TEST(RunGit, GrandchildHoldingTheOutputDoesNotHoldTheCaller) {
  // Windows has no fork: there the fake git could only sleep, which is the hung-git case
  // above over again.
  if (platform::is_windows()) GTEST_SKIP() << "needs fork() to leave a grandchild behind";
  FakeBin bin{"git"};
  ScopedEnv mode("FAKE_GIT_MODE", "fork-grandchild");
  auto start = std::chrono::steady_clock::now();
  auto result = run_git({}, GIT_TIME_LIMIT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The fake git itself exits 0 at once, but its forked child holds standard output open for 10 s.
  // The output does not end within the limit, so the call counts as a timeout despite the clean
  // exit.
  EXPECT_EQ(code_of(result), ErrorCode::Timeout);
}

TEST(MachineName, ComputerNameWinsWhenSet) {
  ScopedEnv name("COMPUTERNAME", " box-1 ");
  // The variable is taken as it stands, surrounding spaces included.
  EXPECT_EQ(machine_name(), " box-1 ");
}

TEST(MachineName, FallsBackToHostnameThenUnknown) {
  // An empty COMPUTERNAME counts as not set, which leads on to the hostname program.
  ScopedEnv name("COMPUTERNAME", "");
  {
    // The inner block ends this PATH override before the next one, an empty directory without any
    // hostname, begins.
    FakeBin bin({"hostname"}, /*keep_rest_of_path=*/false);
    EXPECT_EQ(machine_name(), "fake-host");
  }
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(machine_name(), "unknown");
}

// A `hostname` that hangs after printing is killed at the limit: its name does not count.
TEST(MachineName, HostnameThatHangsIsKilledAtTheLimit) {
  ScopedEnv name("COMPUTERNAME", "");
  FakeBin bin({"hostname"}, /*keep_rest_of_path=*/false);
  // In this mode the child flushes "slow-host" before it sleeps 10 s, so the name is already
  // written when the limit strikes.
  ScopedEnv mode("FAKE_HOSTNAME_MODE", "slow");
  EXPECT_EQ(machine_name(), "unknown");
}

}  // namespace
}  // namespace vyn
