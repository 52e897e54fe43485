// FileLock on Windows: LockFileEx on one byte far past any content. Windows byte-range locks
// are mandatory for the range they cover, so locking the content itself would keep other
// processes from reading the holder's pid; a byte beyond the end of any file we write is
// locked instead. The lock belongs to the handle: two handles on one file conflict, and the
// system releases it when the handle's process ends.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <thread>
#include <utility>

#include "platform/file_lock.h"
#include "platform/helpers_windows.h"

namespace vyn::platform {
namespace {

using windows::last_error;

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds RETRY_PAUSE{10};
// The locked byte: 2^62, beyond any content.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

HANDLE open_shared(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// A lock file opened as a link (a reparse point) or with a second hard link: the holder
// writes its pid into the file, which would reach the file the other name stands for.
std::error_code refused_lock_file(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return last_error();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  }
  if (info.nNumberOfLinks > 1) return std::make_error_code(std::errc::too_many_links);
  return {};
}

// One try: true when locked, false when another handle holds it, the error otherwise.
std::expected<bool, std::error_code> try_lock(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  if (::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}

}  // namespace

std::expected<std::optional<FileLock>, std::error_code> FileLock::acquire(
    const std::filesystem::path& path, std::chrono::milliseconds wait) {
  HANDLE file = open_shared(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  FileLock lock(reinterpret_cast<std::intptr_t>(file));
  if (auto refused = refused_lock_file(file)) return std::unexpected(refused);
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto locked = try_lock(file, LOCKFILE_EXCLUSIVE_LOCK);
    if (!locked) return std::unexpected(locked.error());
    if (*locked) return std::optional<FileLock>(std::move(lock));
    if (Clock::now() >= deadline) return std::optional<FileLock>{};
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

bool FileLock::is_held(const std::filesystem::path& path) {
  HANDLE file = open_shared(path, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return false;
  auto locked = try_lock(file, 0);
  const bool held = locked && !*locked;
  ::CloseHandle(file);  // drops the instant's shared lock with it
  return held;
}

std::expected<void, std::error_code> FileLock::write_content(std::string_view text) {
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
    return std::unexpected(last_error());
  }
  std::size_t written = 0;
  while (written < text.size()) {
    DWORD n = 0;
    if (!::WriteFile(file, text.data() + written, static_cast<DWORD>(text.size() - written), &n,
                     nullptr)) {
      return std::unexpected(last_error());
    }
    written += n;
  }
  return {};
}

void FileLock::release() {
  if (handle_ == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));  // drops the lock
}

}  // namespace vyn::platform
