// The hook shell's quoting: a program's path, however odd, reads back as the same single word,
// and the words after it stay words of their own. The shell itself runs a quoted path in the
// tests of `vyn setup` (setup_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell.h"
#include "platform/system.h"

namespace vyn {
namespace {

TEST(HookShell, AnyProgramPathReadsBackAsOneWord) {
  const std::vector<std::string> paths{
      "/usr/local/bin/vyn",
      "C:\\Program Files\\vyn\\vyn.exe",
      "/home/o'brien/bin/vyn",
      "/tmp/two  spaces/\"quoted\"/vyn",
      "/tmp/$HOME `date` \\back\\slash/vyn",
      "/tmp/semi;colon&amp|pipe/vyn",
      "/tmp/tab\there/vyn",
      "C:\\Users\\\xE2\x80\x98"
      "curly\xE2\x80\x99 \xE2\x80\x9C"
      "quotes\xE2\x80\x9D\\vyn.exe",
      "/tmp/\xC3\xA9t\xC3\xA9/\xE2\x98\x83/vyn",
      "-starts-with-a-dash/vyn",
      "&/vyn",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const std::string line = platform::shell_program_word(path) + " hook session-start --host x";
    EXPECT_EQ(platform::shell_leading_words(line, 3),
              (std::vector<std::string>{path, "hook", "session-start"}));
    // The same text as an argument after the program (a home for --home) stays one word too.
    const std::string with_argument = "vyn --home " + platform::shell_argument_word(path) + " x";
    EXPECT_EQ(platform::shell_leading_words(with_argument, 4),
              (std::vector<std::string>{"vyn", "--home", path, "x"}));
  }
}

TEST(HookShell, PlainPathsStayUnquoted) {
  // The backslash is why the plain path depends on the platform: a POSIX shell would take it as an
  // escape.
  const std::string plain = platform::is_windows() ? "C:\\tools\\vyn.exe" : "/usr/local/bin/vyn";
  EXPECT_EQ(platform::shell_program_word(plain), plain);
  EXPECT_NE(platform::shell_program_word("/a b/vyn"), "/a b/vyn");
}

// The words of a file a POSIX shell reads (a host's environment file), on every system alike.
TEST(HookShell, PosixQuotingIsTheSameOnEverySystem) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  for (const Case& c : std::vector<Case>{
           {"web-299e", "web-299e"},
           {"/home/me/.local/share/dwy", "/home/me/.local/share/dwy"},
           {"", "''"},
           {"o'brien", "'o'\\''brien'"},
           {"C:\\Users\\me\\dwy", "'C:\\Users\\me\\dwy'"},
           {"~/dwy", "'~/dwy'"},
           {"$HOME `date`", "'$HOME `date`'"},
       }) {
    EXPECT_EQ(platform::posix_shell_quote(c.word), c.quoted) << c.word;
  }
}

TEST(HookShell, ReadsCommandLinesWrittenByHand) {
  struct Case {
    std::string line;
    // At most two words are asked for, so a shorter line gives fewer and an empty one gives none.
    // An unclosed quote runs to the end of the line.
    std::vector<std::string> words;
  };
  std::vector<Case> cases{
      {"vyn hook stop", {"vyn", "hook"}},
      {"  vyn   mcp  ", {"vyn", "mcp"}},
      {"vyn", {"vyn"}},
      {"", {}},
      {"'/opt/my tools/vyn' hook", {"/opt/my tools/vyn", "hook"}},
      {"\"/opt/my tools/vyn\" hook", {"/opt/my tools/vyn", "hook"}},
      {"'/open/quote", {"/open/quote"}},
  };
  if (platform::is_windows()) {
    // The call operator is dropped and not counted as a word, with or without a space after it.
    cases.push_back(
        {"& 'C:\\Program Files\\vyn.exe' hook", {"C:\\Program Files\\vyn.exe", "hook"}});
    cases.push_back({"&'C:\\it''s\\vyn.exe' mcp", {"C:\\it's\\vyn.exe", "mcp"}});
    cases.push_back({"C:\\a` b\\vyn.exe hook", {"C:\\a b\\vyn.exe", "hook"}});
  } else {
    cases.push_back({"/opt/my\\ tools/vyn hook", {"/opt/my tools/vyn", "hook"}});
    // The quote is closed, an escaped quote follows and a new quote opens; with no space between
    // them, all three pieces join into one word.
    cases.push_back({"'/it'\\''s/vyn' mcp", {"/it's/vyn", "mcp"}});
    cases.push_back({"\"/a \\\"b\\\"/vyn\" hook", {"/a \"b\"/vyn", "hook"}});
    cases.push_back({"vyn \\\n hook", {"vyn", "hook"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(platform::shell_leading_words(c.line, 2), c.words);
  }
}

}  // namespace
}  // namespace vyn
