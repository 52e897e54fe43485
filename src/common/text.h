// Small text helpers shared by the modules: UTF-8 validation and repair, trimming.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vyn {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view bytes);

// `text` without leading and trailing Unicode white space (UTF-8 input).
std::string_view trim_unicode(std::string_view text);

// `text` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view text);

}  // namespace vyn
