// Small text helpers shared by the modules: trimming, and the platform's UTF-8 validation
// and repair under their everyday names. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"

namespace vyn {

using platform::is_valid_utf8;
using platform::to_valid_utf8;

// `text` without leading and trailing Unicode white space (UTF-8 input).
std::string_view trim_unicode(std::string_view text);

// Whether `text` holds a Unicode white space character anywhere (UTF-8 input).
bool holds_unicode_space(std::string_view text);

// `text` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view text);

// The lines of `text`: split at "\n", a "\r" before it dropped; a last line without "\n"
// still counts.
std::vector<std::string_view> split_lines(std::string_view text);

// A moment in UTC, to the second: "2026-03-13T09:05:00Z" (RFC 3339) with 'T' as `between`,
// "2026-03-13 09:05:00Z" with ' '. `seconds` counts from the Unix epoch.
std::string utc_text(std::int64_t seconds, char between = 'T');

}  // namespace vyn
