// UTF-8 validation, repair and decoding: the one place that knows how UTF-8 is built.
//
// Below everything else because paths and environment values are converted through it.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::platform {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view bytes);

// One step through UTF-8 text: the bytes taken and the code point they encode, or no code
// point for a maximal invalid subpart (at least one byte).
struct Utf8Step {
  std::size_t length;
  std::optional<char32_t> code_point;
};

// The step at byte offset `at`, which must be below bytes.size().
Utf8Step next_code_point(std::string_view bytes, std::size_t at);

}  // namespace vyn::platform
