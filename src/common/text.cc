/*
 * Trims, searches and splits text, and formats a time in UTC. The trimming and splitting functions
 * copy no characters: their views point into the caller's text, which must outlive them. The
 * Unicode functions step through the text with next_code_point, while trim_ascii compares single
 * bytes.
 */
#include "common/text.h"

#include <chrono>
#include <cstdio>

namespace vyn {
namespace {

using platform::next_code_point;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  // A position that yields no code point counts as non-space, so undecodable bytes survive
  // trimming. `length` is set either way, because both loops below advance by it.
  auto is_space_at = [&](std::size_t at, std::size_t& length) {
    auto step = next_code_point(text, at);
    length = step.length;
    return step.code_point && is_unicode_space(*step.code_point);
  };
  std::size_t begin = 0;
  for (std::size_t length = 0; begin < text.size() && is_space_at(begin, length);) begin += length;
  // Walk forward over the rest, remembering where the last non-space character ends.
  std::size_t end = begin;
  // For "a b " `end` goes to 1, stays there over the inner space, moves to 3 after "b" and ignores
  // the last space.
  for (std::size_t at = begin, length = 0; at < text.size(); at += length) {
    if (!is_space_at(at, length)) end = at + length;
  }
  return text.substr(begin, end - begin);
}

bool holds_unicode_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto step = next_code_point(text, at);
    if (step.code_point && is_unicode_space(*step.code_point)) return true;
    at += step.length;
  }
  return false;
}

std::string_view trim_ascii(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_ascii_space(text[begin])) ++begin;
  // Stopping at `begin` makes all-space text an empty view.
  std::size_t end = text.size();
  while (end > begin && is_ascii_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string utc_text(std::int64_t seconds, char between) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // Rounds down, not toward zero, so times before 1970 keep a non-negative time of day: -1 gives
  // 1969-12-31 and 23:59:59.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), between,
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// A final newline adds no empty line, and empty text gives no lines: "a\n\n" gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      // An unterminated last line keeps a trailing '\r', since only "\r\n" is a line ending here.
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace vyn
