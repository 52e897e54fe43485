// Small helpers that the Windows files of the platform layer share (not a public header).
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstddef>
#include <string_view>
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

// Writes all of `bytes` to `file`, in pieces WriteFile's count can hold; the first failure's
// error.
inline std::error_code write_all(HANDLE file, std::string_view bytes) {
  constexpr std::size_t MOST_AT_ONCE = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const auto chunk =
        static_cast<DWORD>(bytes.size() < MOST_AT_ONCE ? bytes.size() : MOST_AT_ONCE);
    DWORD put = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &put, nullptr)) return last_error();
    bytes.remove_prefix(put);
  }
  return {};
}

}  // namespace vyn::platform::windows
