#include "vyn/display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn {
namespace {

TEST(Display, WidthCountsTerminalColumns) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  const std::vector<Case> cases{
      {"", 0},
      {"alpha", 5},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},  // two Japanese characters, two columns each
      {"e\xCC\x81", 1},                 // e with a combining acute accent
      {"\xC3\xA9t\xC3\xA9", 3},         // precomposed accents, one column each
      {"\xEF\xBD\x81", 2},              // a fullwidth Latin letter
      {"\xFF", 1},                      // a byte that is not UTF-8, shown as one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_width(c.text), c.width) << c.text;
  }
}

TEST(Display, TerminalSafeEscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string text, shown;
  };
  const std::vector<Case> cases{
      {"plain-id_1", "plain-id_1"},
      {"\xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81", "\xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81"},
      {"a\x1b[31mred", "a\\x1b[31mred"},
      {"two\nlines\r\tx", "two\\nlines\\r\\tx"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {"c1\xC2\x9B"
       "2J",
       "c1\\u009b2J"},  // CSI as a C1 control
      {"\xE2\x80\xAE"
       "evil",
       "\\u202eevil"},                                   // right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},  // isolates
      {"bad\xFF\xC3", "bad\\xff\\xc3"},                  // invalid and truncated UTF-8
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\u2028b\\u2029c"},  // line, paragraph separators
      // A typed escape stays apart from one made here.
      {"hi\\nMessage 3", "hi\\\\nMessage 3"},
      {"C:\\Users\\x", "C:\\\\Users\\\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_safe(c.text), c.shown) << c.shown;
  }
}

// Text vyn composed (error lines, paths, diffs) keeps its backslashes, and nothing else.
TEST(Display, LineSafeKeepsBackslashesOnly) {
  EXPECT_EQ(line_safe("C:\\Users\\x"), "C:\\Users\\x");
  EXPECT_EQ(line_safe("a\nb\xE2\x80\xA8"
                      "c\x1b"),
            "a\\nb\\u2028c\\x1b");
}

TEST(Display, PaddingAlignsByWidth) {
  EXPECT_EQ(pad_right("\xE6\x97\xA5\xE6\x9C\xAC", 6), "\xE6\x97\xA5\xE6\x9C\xAC  ");
  EXPECT_EQ(pad_right("e\xCC\x81", 3), "e\xCC\x81  ");
  EXPECT_EQ(pad_left("7", 3), "  7");
  EXPECT_EQ(pad_right("longer", 3), "longer");
}

}  // namespace
}  // namespace vyn
