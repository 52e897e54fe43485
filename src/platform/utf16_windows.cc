/*
 * Converts by cutting the input into code points and appending each one in the other encoding.
 * UTF-8 input is checked or repaired before it is decoded, since decode_valid_utf8 tests nothing
 * itself. UTF-16 input is checked during the walk, and the callback given to decode_utf16 decides
 * whether a bad unit ends it.
 */
#include "platform/utf16_windows.h"

#include "platform/utf8.h"

namespace vyn::platform {
namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then 6, then 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_utf16(std::wstring& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<wchar_t>(cp);
  } else {
    // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
    cp -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (cp >> 10));
    out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  }
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Walks `text` code point by code point; an unpaired surrogate is reported as nothing.
// Returns false as soon as `emit` does.
template <typename Emit>
bool decode_utf16(std::wstring_view text, Emit emit) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = static_cast<char16_t>(text[i]);
    if (is_high_surrogate(unit) && i + 1 < text.size() &&
        is_low_surrogate(static_cast<char16_t>(text[i + 1]))) {
      // The increment takes the low half too, so the loop goes on after the pair.
      char32_t low = static_cast<char16_t>(text[++i]);
      if (!emit(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), true)) return false;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      // Only this unit is used up; whatever follows an unpaired high surrogate is decoded on its
      // own.
      if (!emit(REPLACEMENT_CHARACTER, false)) return false;
    } else if (!emit(unit, true)) {
      return false;
    }
  }
  return true;
}

// Decodes well-formed UTF-8 (the caller has checked it).
std::wstring decode_valid_utf8(std::string_view text) {
  std::wstring out;
  // Enough for any input: one to three bytes give one unit, four bytes give two.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    append_utf16(out, cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

}  // namespace

std::optional<std::wstring> utf8_to_wide(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return decode_valid_utf8(text);
}

std::wstring utf8_to_wide_lossy(std::string_view text) {
  return decode_valid_utf8(to_valid_utf8(text));
}

std::optional<std::string> wide_to_utf8(std::wstring_view text) {
  std::string out;
  bool ok = decode_utf16(text, [&](char32_t cp, bool valid) {
    if (valid) append_utf8(out, cp);
    // Returning false at the first unpaired surrogate stops the walk, and the partial output is
    // discarded.
    return valid;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::string wide_to_utf8_lossy(std::wstring_view text) {
  std::string out;
  decode_utf16(text, [&](char32_t cp, bool) {
    // The flag can be ignored because cp is already U+FFFD for a bad unit.
    append_utf8(out, cp);
    return true;
  });
  return out;
}

}  // namespace vyn::platform
