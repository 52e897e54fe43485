// File locks on Windows: LockFileEx on one byte at an offset no content reaches, so that the
// lock keeps nobody from reading the file. The lock belongs to the handle; closing it, or the
// end of the process, lets go.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <thread>
#include <utility>

#include "platform/file_lock.h"

namespace vyn::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto RETRY_INTERVAL = std::chrono::milliseconds(10);
constexpr DWORD LOCK_OFFSET_HIGH = 0x7fffffff;

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE open_for_locking(const std::filesystem::path& path, DWORD disposition) {
  return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One try: true when taken, false when another holds it.
std::expected<bool, std::error_code> try_lock(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  if (::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  if (::GetLastError() == ERROR_LOCK_VIOLATION) return false;
  return std::unexpected(last_error());
}

}  // namespace

std::expected<std::optional<FileLock>, std::error_code> FileLock::acquire(
    const std::filesystem::path& path, std::chrono::milliseconds wait) {
  HANDLE file = open_for_locking(path, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  FileLock lock(reinterpret_cast<std::intptr_t>(file));  // closes the handle on every way out
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto taken = try_lock(file, LOCKFILE_EXCLUSIVE_LOCK);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::optional<FileLock>(std::move(lock));
    if (Clock::now() >= deadline) return std::optional<FileLock>{};
    std::this_thread::sleep_for(RETRY_INTERVAL);
  }
}

bool FileLock::is_held(const std::filesystem::path& path) {
  HANDLE file = open_for_locking(path, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return false;
  auto taken = try_lock(file, 0);
  ::CloseHandle(file);  // lets go of the probe's own lock
  return taken && !*taken;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

std::expected<void, std::error_code> FileLock::write_content(std::string_view text) {
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
    return std::unexpected(last_error());
  }
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return std::unexpected(last_error());
    }
    text.remove_prefix(written);
  }
  return {};
}

void FileLock::release() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the lock goes with it
  handle_ = -1;
}

}  // namespace vyn::platform
