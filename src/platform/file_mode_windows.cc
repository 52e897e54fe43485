// Private modes on Windows: a folder under the user's local application data grants access
// to that user (and the system and administrators) only, and a file or folder created with
// no security attributes inherits its parent's ACL. So creating passes none, narrowing has
// nothing to take away, and no entry counts as shared.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/file_mode.h"
#include "platform/helpers_windows.h"

namespace vyn::platform {

EntryStatus entry_status(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return {EntryKind::Link, false};
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {EntryKind::Directory, false};
  return {EntryKind::File, false};
}

std::error_code create_private_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  std::error_code ignored;
  if (ec && std::filesystem::is_directory(path, ignored)) return {};
  return ec;
}

std::error_code create_private_file(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(
      path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
    return {};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return {};
  return windows::win_error(error);
}

std::error_code narrow_to_owner(const std::filesystem::path&) { return {}; }

unsigned set_creation_mask(unsigned) { return 0; }

}  // namespace vyn::platform
