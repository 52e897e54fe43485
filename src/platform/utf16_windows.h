// UTF-8 <-> UTF-16 conversions for the Windows side of the platform layer.
//
// Windows speaks UTF-16 (paths, environment, command lines); the rest of vyn speaks UTF-8.
// Strict conversions refuse ill-formed input (unpaired surrogates, invalid UTF-8); the lossy
// one replaces each ill-formed unit with U+FFFD. Done by hand rather than through
// WideCharToMultiByte so that the result does not depend on the Windows version or on Wine.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyn::platform {

// The UTF-16 form of `text`, or nothing when `text` is not well-formed UTF-8.
std::optional<std::wstring> utf8_to_wide(std::string_view text);

// As above, with every ill-formed part of `text` replaced by U+FFFD.
std::wstring utf8_to_wide_lossy(std::string_view text);

// The UTF-8 form of `text`, or nothing when it holds an unpaired surrogate.
std::optional<std::string> wide_to_utf8(std::wstring_view text);

// As above, with every unpaired surrogate replaced by U+FFFD.
std::string wide_to_utf8_lossy(std::wstring_view text);

}  // namespace vyn::platform
