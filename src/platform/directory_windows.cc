// Trees removed with the Win32 API: GetFileAttributesW shows a reparse point (symbolic link,
// junction) as such, and RemoveDirectoryW or DeleteFileW on one removes the link only.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string_view>

#include "platform/directory.h"
#include "platform/helpers_windows.h"

namespace vyn::platform {
namespace {

using windows::last_error;

bool is_dot_entry(std::wstring_view name) { return name == L"." || name == L".."; }

std::error_code remove_contents(const std::filesystem::path& dir) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((dir / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return last_error();
  std::error_code first;
  do {
    if (is_dot_entry(found.cFileName)) continue;
    std::error_code ec = remove_tree(dir / found.cFileName);
    if (ec && !first) first = ec;
    // A listing that ends early leaves entries behind, and RemoveDirectoryW then reports the
    // failure.
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return first;
}

}  // namespace

bool is_real_directory(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::error_code remove_tree(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return ::DeleteFileW(path.c_str()) ? std::error_code{} : last_error();
  }
  // A directory link or junction: removing the directory entry leaves its target alone.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return ::RemoveDirectoryW(path.c_str()) ? std::error_code{} : last_error();
  }
  std::error_code first = remove_contents(path);
  if (!::RemoveDirectoryW(path.c_str()) && !first) first = last_error();
  return first;
}

}  // namespace vyn::platform
