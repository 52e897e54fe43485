// Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW cannot open a directory, and GetFileType
// tells a disk file from a pipe or a character device (a name such as "NUL" or "CON").
// FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself instead of its
// target, so a write can see the reparse point and refuse it. Every reparse point is
// refused, not only links: a write must never pass through one.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>

#include "platform/file_io.h"
#include "platform/helpers_windows.h"

namespace vyn::platform {
namespace {

using windows::last_error;
using windows::write_all;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Why the opened handle is not a plain regular file, or no error when it is one.
std::error_code check_regular(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  if (::GetFileType(file) != FILE_TYPE_DISK) return std::make_error_code(std::errc::not_supported);
  return {};
}

// Why CreateFileW failed; a directory, which it cannot open as a file, is named as such.
std::error_code open_failure(const std::filesystem::path& path) {
  std::error_code ec = last_error();
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  return ec;
}

// Reads at most `max_bytes` + 1 bytes, enough to tell that a file is over the cap.
std::expected<std::string, std::error_code> read_capped(HANDLE file, std::size_t max_bytes) {
  std::string contents;
  char buffer[65536];
  while (contents.size() <= max_bytes) {
    auto want = static_cast<DWORD>(std::min(sizeof buffer, max_bytes + 1 - contents.size()));
    DWORD got = 0;
    if (!::ReadFile(file, buffer, want, &got, nullptr)) return std::unexpected(last_error());
    if (got == 0) return contents;
    contents.append(buffer, got);
  }
  return std::unexpected(std::make_error_code(std::errc::file_too_large));
}

}  // namespace

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(open_failure(path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::unexpected(last_error());
  if (auto ec = check_regular(file.get(), info)) return std::unexpected(ec);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error());
  if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return read_capped(file.get(), max_bytes);
}

std::error_code write_file_no_follow(const std::filesystem::path& path, std::string_view bytes) {
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return open_failure(path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return last_error();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  }
  if (auto ec = check_regular(file.get(), info)) return ec;
  // A second hard link would let the write reach a file outside the directory.
  if (info.nNumberOfLinks > 1) return std::make_error_code(std::errc::too_many_links);
  if (!::SetEndOfFile(file.get())) return last_error();  // the file pointer is still at 0
  return write_all(file.get(), bytes);
}

// The Windows file system holds no FIFOs; what SQLite could not open as a file there is a
// directory or a reparse point (a link, a junction).
bool is_regular_or_absent(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  return !(attributes &
           (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

bool is_link(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::error_code make_fifo(const std::filesystem::path&) {
  return std::make_error_code(std::errc::not_supported);
}

}  // namespace vyn::platform
