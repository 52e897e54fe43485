// Arguments reach git exactly as given, whatever characters they hold. On Windows a child
// gets a single command line that it splits again by the C runtime's quoting rules, so
// spaces, quotes and backslashes (above all before a quote or at the end) are where
// arguments get lost or merged.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/git.h"
#include "platform/env.h"
#include "support/build_paths.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ArgumentQuoting, EveryArgumentRoundTripsThroughGit) {
  test::TempDir bin;
  fs::path child(VYN_TEST_CHILD);
  fs::copy_file(child, bin.path() / ("git" + child.extension().string()));
  const char separator = fs::path::preferred_separator == '\\' ? ';' : ':';
  test::ScopedEnv path("PATH",
                       bin.path().string() + separator + platform::get_env("PATH").value_or(""));
  test::ScopedEnv mode("FAKE_GIT_MODE", "print-args");

  const std::vector<std::string> cases = {
      "",
      "plain",
      "two words",
      " leading and trailing ",
      "tab\there",
      "\"",
      "\"quoted\"",
      "in\"side",
      "back\\slash",
      "trailing\\",
      "trailing two\\\\",
      "C:\\Program Files\\dir\\",
      "\\\\server\\share\\",
      "\\\"",
      "a\\\\\"b c\\\\\"",
      "\"\"",
      "'single' %PATH% ^&|<> $HOME",
  };
  // Markers around the cases, so that the output's trimming cannot eat any of them.
  std::vector<std::string> args = {"<"};
  args.insert(args.end(), cases.begin(), cases.end());
  args.push_back(">");

  auto result = run_git(args, 10s);
  ASSERT_TRUE(result) << result.error().message;
  std::string expected = "<\n";
  for (const auto& arg : cases) expected += arg + "\n";
  EXPECT_EQ(*result, expected + ">");
}

}  // namespace
}  // namespace vyn
