// Directory watches on Windows: ReadDirectoryChangesW, overlapped, and a wake event.
//
// The directory handle, the read's OVERLAPPED and its buffer live on the heap, so that the
// kernel's pointers into them stay valid when the DirectoryWatch is moved. One read is
// always in flight while watching: the system buffers the changes that come between two
// reads, so none is missed while the owner is busy. After a completed read the watch reissues
// it at once and consumes reads that complete straight away, so a burst counts once. Before
// the buffer is freed, the read in flight is cancelled and waited for. A read whose records
// all name ignored entries is no change, and the wait goes on. The filter leaves out
// attribute changes, and the last-access time, which every read of a file may touch.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "platform/dir_watch.h"

namespace vyn::platform {
namespace {

// No FILE_NOTIFY_CHANGE_ATTRIBUTES, _LAST_ACCESS or _SECURITY: none of them is a new entry
// or new content.
constexpr DWORD WATCHED_CHANGES =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

struct WatchState {
  HANDLE directory = INVALID_HANDLE_VALUE;
  HANDLE changed = nullptr;  // manual reset; the read's completion sets it
  HANDLE woken = nullptr;    // auto reset; wake() sets it
  OVERLAPPED overlapped{};
  bool reading = false;
  alignas(DWORD) char buffer[16 * 1024];
};

WatchState* state_of(void* state) { return static_cast<WatchState*>(state); }

// Starts the next read; on failure the watch stops watching.
bool start_read(WatchState& state) {
  ::ResetEvent(state.changed);
  state.overlapped = OVERLAPPED{};
  state.overlapped.hEvent = state.changed;
  state.reading =
      ::ReadDirectoryChangesW(state.directory, state.buffer, sizeof state.buffer, FALSE,
                              WATCHED_CHANGES, nullptr, &state.overlapped, nullptr) != 0;
  return state.reading;
}

void stop_reading(WatchState& state) {
  if (state.reading) {
    ::CancelIoEx(state.directory, &state.overlapped);
    DWORD bytes = 0;
    ::GetOverlappedResult(state.directory, &state.overlapped, &bytes, TRUE);
    state.reading = false;
  }
  if (state.directory != INVALID_HANDLE_VALUE) ::CloseHandle(state.directory);
  state.directory = INVALID_HANDLE_VALUE;
}

}  // namespace

// Consumes every read that has completed, reissuing each; true when one reported a change of
// an entry that is not ignored. A read that overflowed its buffer or failed still means
// something changed.
bool DirectoryWatch::read_changes() {
  WatchState& state = *state_of(state_);
  bool relevant = false;
  while (state.reading && ::WaitForSingleObject(state.changed, 0) == WAIT_OBJECT_0) {
    DWORD bytes = 0;
    const bool read = ::GetOverlappedResult(state.directory, &state.overlapped, &bytes, FALSE);
    if (!read || bytes == 0) relevant = true;
    for (DWORD at = 0; read && at < bytes;) {
      const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(state.buffer + at);
      std::wstring name(record->FileName, record->FileNameLength / sizeof(WCHAR));
      if (!is_ignored(name)) relevant = true;
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
    state.reading = false;
    if (!start_read(state)) stop_reading(state);
  }
  return relevant;
}

void DirectoryWatch::make_wake() {
  auto* state = new WatchState;
  state_ = state;
  state->woken = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state->changed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void DirectoryWatch::start_watching(const std::filesystem::path& dir) {
  WatchState& state = *state_of(state_);
  if (state.changed == nullptr) return;
  state.directory = ::CreateFileW(
      dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (state.directory != INVALID_HANDLE_VALUE && !start_read(state)) stop_reading(state);
}

bool DirectoryWatch::start_if_deferred() {
  if (!deferred_dir_) return false;
  if (state_ != nullptr) start_watching(*deferred_dir_);
  deferred_dir_.reset();
  return true;
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      ignored_(std::move(other.ignored_)),
      deferred_dir_(std::exchange(other.deferred_dir_, std::nullopt)) {}

DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
    ignored_ = std::move(other.ignored_);
    deferred_dir_ = std::exchange(other.deferred_dir_, std::nullopt);
  }
  return *this;
}

void DirectoryWatch::release() {
  deferred_dir_.reset();
  WatchState* state = state_of(std::exchange(state_, nullptr));
  if (state == nullptr) return;
  stop_reading(*state);
  if (state->changed != nullptr) ::CloseHandle(state->changed);
  if (state->woken != nullptr) ::CloseHandle(state->woken);
  delete state;
}

bool DirectoryWatch::watching() const { return state_ != nullptr && state_of(state_)->reading; }

bool DirectoryWatch::wait(std::chrono::milliseconds limit) {
  if (start_if_deferred()) return true;
  const auto deadline = Deadline::after(limit);
  WatchState* state = state_of(state_);
  for (;;) {
    HANDLE handles[2];
    DWORD count = 0;
    if (state != nullptr && state->reading) handles[count++] = state->changed;
    if (state != nullptr && state->woken != nullptr) handles[count++] = state->woken;
    if (count == 0) {
      ::Sleep(static_cast<DWORD>(deadline.left_ms()));
      return false;
    }
    DWORD result =
        ::WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(deadline.left_ms()));
    if (result == WAIT_TIMEOUT) return false;
    if (result == WAIT_FAILED) {
      ::Sleep(static_cast<DWORD>(
          deadline.left_ms()));  // rather than return at once and have the caller spin
      return false;
    }
    // Both are consumed, so that what they held counts once. The wait has reset the wake
    // event if that was what ended it; else it may be set as well.
    const bool woken_first =
        result == WAIT_OBJECT_0 + count - 1 && handles[count - 1] == state->woken;
    const bool changed = read_changes();
    const bool woken = woken_first || (state->woken != nullptr &&
                                       ::WaitForSingleObject(state->woken, 0) == WAIT_OBJECT_0);
    if (changed || woken) return true;
  }
}

void DirectoryWatch::wake() {
  WatchState* state = state_of(state_);
  if (state != nullptr && state->woken != nullptr) ::SetEvent(state->woken);
}

}  // namespace vyn::platform
