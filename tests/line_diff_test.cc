// The dry run's unified diff reads as `diff -u` writes it: three lines of context, hunks
// merged when their contexts meet, ranges of no lines named by the line before, and a last
// line without a line feed marked. The expected texts are GNU diff's for the same inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/line_diff.h"

namespace vyn {
namespace {

// The lines "1" to "n", each ending in a line feed, with the given lines replaced.
std::string numbered(int n, const std::vector<std::pair<int, std::string>>& replaced = {}) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    std::string line = std::to_string(i);
    for (const auto& [at, other] : replaced) {
      if (at == i) line = other;
    }
    text += line + "\n";
  }
  return text;
}

TEST(LineDiff, WritesWhatDiffDashUWrites) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::string diff;
  };
  const std::vector<Case> cases{
      {"same", numbered(3), numbered(3), ""},
      {"one line", numbered(10), numbered(10, {{5, "five"}}),
       "--- A\n+++ B\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"contexts that meet make one hunk", numbered(20), numbered(20, {{3, "three"}, {10, "ten"}}),
       "--- A\n+++ B\n@@ -1,13 +1,13 @@\n 1\n 2\n-3\n+three\n 4\n 5\n 6\n 7\n 8\n 9\n-10\n+ten\n"
       " 11\n 12\n 13\n"},
      {"contexts apart make two", numbered(20), numbered(20, {{3, "three"}, {11, "eleven"}}),
       "--- A\n+++ B\n@@ -1,6 +1,6 @@\n 1\n 2\n-3\n+three\n 4\n 5\n 6\n"
       "@@ -8,7 +8,7 @@\n 8\n 9\n 10\n-11\n+eleven\n 12\n 13\n 14\n"},
      {"no final line feed", "x\ny", "x\nz\n",
       "--- A\n+++ B\n@@ -1,2 +1,2 @@\n x\n-y\n\\ No newline at end of file\n+z\n"},
      {"from nothing", "", "p\nq\n", "--- A\n+++ B\n@@ -0,0 +1,2 @@\n+p\n+q\n"},
      {"to nothing", "p\nq\n", "", "--- A\n+++ B\n@@ -1,2 +0,0 @@\n-p\n-q\n"},
      {"an insertion", "a\nb\n", "a\nnew\nb\n", "--- A\n+++ B\n@@ -1,2 +1,3 @@\n a\n+new\n b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::setup::unified_diff(c.before, c.after, "A", "B"), c.diff);
  }
}

TEST(LineDiff, AWholeRewriteOfALargeFileIsStillADiff) {
  // Past the size matched line by line: every line goes and comes, and nothing is lost.
  std::string before;
  std::string after;
  for (int i = 0; i < 3000; ++i) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  const std::string diff = cli::setup::unified_diff(before, after, "A", "B");
  EXPECT_TRUE(diff.starts_with("--- A\n+++ B\n@@ -1,3000 +1,3000 @@\n-old 0\n"))
      << diff.substr(0, 80);
  EXPECT_TRUE(diff.ends_with("+new 2999\n"));
}

}  // namespace
}  // namespace vyn
