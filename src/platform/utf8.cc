#include "platform/utf8.h"

namespace vyn::platform {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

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
  auto byte = [&](int i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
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
      out.append(REPLACEMENT);
      at += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

Utf8Step next_code_point(std::string_view bytes, std::size_t at) {
  int length = sequence_at(bytes, at);
  if (length < 0) return {static_cast<std::size_t>(-length), std::nullopt};
  return {static_cast<std::size_t>(length), decode(bytes, at, length)};
}

}  // namespace vyn::platform
