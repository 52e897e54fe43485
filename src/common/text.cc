#include "common/text.h"

#include <cstdint>

namespace vyn {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The allowed range of the second byte after a lead byte; later bytes are always 80..BF.
struct LeadRule {
  int continuations;  // 0 when the byte cannot start a sequence
  unsigned char second_low;
  unsigned char second_high;
};

LeadRule rule_for(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// Length of the well-formed sequence at `at`, or the negated length of the maximal invalid
// subpart there (at least one byte).
int sequence_at(std::string_view bytes, std::size_t at) {
  auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return 1;
  LeadRule rule = rule_for(lead);
  if (rule.continuations == 0) return -1;
  int taken = 1;
  for (int i = 0; i < rule.continuations; ++i) {
    if (at + taken >= bytes.size()) return -taken;
    auto next = static_cast<unsigned char>(bytes[at + taken]);
    unsigned char low = i == 0 ? rule.second_low : 0x80;
    unsigned char high = i == 0 ? rule.second_high : 0xBF;
    if (next < low || next > high) return -taken;
    ++taken;
  }
  return taken;
}

// Decodes the code point of a well-formed sequence of `length` bytes at `at`.
char32_t decode(std::string_view bytes, std::size_t at, int length) {
  auto byte = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[at + i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    int length = sequence_at(bytes, at);
    if (length < 0) return false;
    at += static_cast<std::size_t>(length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    int length = sequence_at(bytes, at);
    if (length > 0) {
      out.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      out.append(kReplacement);
      at += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    int length = sequence_at(text, begin);
    if (length < 0 || !is_unicode_space(decode(text, begin, length))) break;
    begin += static_cast<std::size_t>(length);
  }
  // Walk forward over the rest, remembering where the last non-space character ends.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    int length = sequence_at(text, at);
    std::size_t step = static_cast<std::size_t>(length < 0 ? -length : length);
    if (length < 0 || !is_unicode_space(decode(text, at, length))) end = at + step;
    at += step;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_ascii_space(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && is_ascii_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace vyn
