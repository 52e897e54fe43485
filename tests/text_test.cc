#include "common/text.h"

#include <gtest/gtest.h>

namespace vyn {
namespace {

TEST(TextValidation, RejectsEveryIllFormedShape) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\x80", false},                             // overlong NUL
      {"\xE0\x9F\xBF", false},                         // overlong three-byte form
      {"\xED\xA0\x80", false},                         // a surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xE2\x82", false},                             // cut short
      {"\x80", false},                                 // lone continuation
      {"\xFF", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(TextRepair, ReplacesEachMaximalSubpartWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string repaired;
  };
  const Case cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      // A truncated sequence is one subpart; each byte that cannot start or continue is one.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xE0\x80\x80", r + r + r},  // E0 cannot be followed by 80
      {"\xED\xA0\x80", r + r + r},  // nor ED by A0
      {"\xF0\x9F\x98", r},          // an emoji cut short at the end
      {"x\xC3", "x" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.bytes)));
  }
}

TEST(TextTrim, UnicodeTrimRemovesUnicodeSpaceAsciiTrimOnlyAscii) {
  const std::string ideographic = "\xE3\x80\x80";
  const std::string nbsp = "\xC2\xA0";
  std::string text = ideographic + " \t hi there" + nbsp + "\n";
  EXPECT_EQ(trim_unicode(text), "hi there");
  EXPECT_EQ(trim_ascii(text), ideographic + " \t hi there" + nbsp);
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_ascii(" \v\f\r\n"), "");
  // Bytes that are not UTF-8 are not space and stay.
  EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
}

}  // namespace
}  // namespace vyn
