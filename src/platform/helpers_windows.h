// Small helpers that the Windows files of the platform layer share (not a public header).
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <system_error>

namespace vyn::platform::windows {

// A Windows error code as an error code.
inline std::error_code win_error(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}

// The failure in GetLastError(), as an error code.
inline std::error_code last_error() { return win_error(::GetLastError()); }

// 1970-01-01 in FILETIME's 100-nanosecond ticks since 1601-01-01.
constexpr long long UNIX_EPOCH_IN_FILETIME_TICKS = 116444736000000000LL;

}  // namespace vyn::platform::windows
