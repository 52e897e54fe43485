// FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory, whose times SetFileTime
// then sets like a file's.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>

#include "platform/file_time.h"
#include "platform/helpers_windows.h"

namespace vyn::platform {
namespace {

// FILETIME counts 100-nanosecond ticks since 1601-01-01; the Unix epoch is this many later.
using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;

FILETIME to_filetime(std::filesystem::file_time_type time) {
  auto since_unix = std::chrono::file_clock::to_sys(time).time_since_epoch();
  // Ticks since 1970 plus the offset give ticks since 1601: one second past the Unix epoch is
  // 10000000 + 116444736000000000 = 116444736010000000. Anything finer than 100 ns is cut off.
  auto ticks =
      std::chrono::duration_cast<Ticks>(since_unix).count() + windows::UNIX_EPOCH_IN_FILETIME_TICKS;
  FILETIME filetime;
  // FILETIME holds the 64-bit count as two 32-bit halves.
  filetime.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  filetime.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
  return filetime;
}

}  // namespace

std::error_code set_last_write_time(const std::filesystem::path& path,
                                    std::filesystem::file_time_type time) {
  // Asks only for the right to change attributes and shares all access, so fewer other open
  // handles conflict; OPEN_EXISTING makes a missing path an error instead of creating it.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {static_cast<int>(::GetLastError()), std::system_category()};
  }
  FILETIME modified = to_filetime(time);
  std::error_code ec;
  // The null pointers leave the creation and access times unchanged.
  if (!::SetFileTime(file, nullptr, nullptr, &modified)) {
    // Read before CloseHandle, which may overwrite the last error.
    ec = {static_cast<int>(::GetLastError()), std::system_category()};
  }
  ::CloseHandle(file);
  return ec;
}

}  // namespace vyn::platform
