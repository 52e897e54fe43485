// MoveFileExW with MOVEFILE_REPLACE_EXISTING replaces the file in one step, and with
// MOVEFILE_WRITE_THROUGH returns only once the move is on disk; the temporary file is flushed
// (FlushFileBuffers) before it. A new file gets the directory's inherited permissions, as
// every file does on Windows; a replaced one gets them too, since Windows keeps no mode bits.
// A file that another process holds open is replaced once it lets go, within 2 s.
// Links are followed by opening the path and asking for the final path of what was opened.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <vector>

#include "platform/helpers_windows.h"
#include "platform/random.h"
#include "platform/replace_file.h"

namespace vyn::platform {
// A namespace of its own: a unity build compiles this file with the other platform files.
namespace replacing {
namespace {

namespace fs = std::filesystem;
using windows::last_error;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  bool close() {
    if (!valid()) return true;
    const bool closed = ::CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

// A file another process has open without FILE_SHARE_DELETE (a reader through the C
// runtime) cannot be replaced until it closes it: the move is tried again for a while.
constexpr int MOVE_TRIES = 200;
constexpr DWORD MOVE_PAUSE_MS = 10;

std::error_code move_over(const fs::path& from, const fs::path& to) {
  for (int tries = 1;; ++tries) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD code = ::GetLastError();
    const bool in_use = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (!in_use || tries == MOVE_TRIES) return windows::win_error(code);
    ::Sleep(MOVE_PAUSE_MS);
  }
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace
}  // namespace replacing

namespace fs = std::filesystem;

std::error_code resolve_links(const fs::path& path, fs::path& target) {
  target = path;
  replacing::Handle file(::CreateFileW(path.c_str(), 0, replacing::SHARE_ALL, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    if (!replacing::is_missing(code)) return windows::win_error(code);
    // Nothing there, or a link that leads nowhere: that one is not written through.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return {};
  }
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return replacing::last_error();
    if (length < buffer.size()) {
      target = fs::path(std::wstring(buffer.data(), length));
      return {};
    }
    buffer.resize(length + 1);
  }
}

std::error_code replace_file(const fs::path& path, std::string_view bytes, LinkAtPath link) {
  fs::path target = path;
  if (link == LinkAtPath::FollowIt) {
    if (auto failed = resolve_links(path, target)) return failed;
  }
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::make_error_code(std::errc::not_supported);
  }

  fs::path temporary = target;
  temporary += ".vyn-tmp-" + random_hex(6);
  replacing::Handle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return replacing::last_error();
  std::error_code failed = windows::write_all(file.get(), bytes);
  if (!failed && !::FlushFileBuffers(file.get())) failed = replacing::last_error();
  if (!file.close() && !failed) failed = replacing::last_error();
  if (!failed) failed = replacing::move_over(temporary, target);
  if (failed) ::DeleteFileW(temporary.c_str());
  return failed;
}

}  // namespace vyn::platform
