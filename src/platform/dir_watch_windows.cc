// Directory watches on Windows: ReadDirectoryChangesW, overlapped, and a wake event.
//
// The directory handle, the read's OVERLAPPED and its buffer live on the heap, so that the
// kernel's pointers into them stay valid when the DirectoryWatch is moved. One read is
// always in flight while watching: the system buffers the changes that come between two
// reads, so none is missed while the owner is busy. After a completed read the watch reissues
// it at once and consumes reads that complete straight away, so a burst counts once. Before
// the buffer is freed, the read in flight is cancelled and waited for.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/dir_watch.h"

namespace vyn::platform {
namespace {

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

// Consumes every read that has completed, reissuing each; a read that overflowed its buffer
// or failed still means something changed.
void consume_changes(WatchState& state) {
  while (state.reading && ::WaitForSingleObject(state.changed, 0) == WAIT_OBJECT_0) {
    DWORD bytes = 0;
    ::GetOverlappedResult(state.directory, &state.overlapped, &bytes, FALSE);
    state.reading = false;
    if (!start_read(state)) stop_reading(state);
  }
}

}  // namespace

DirectoryWatch DirectoryWatch::open(const std::filesystem::path& dir) {
  DirectoryWatch watch;
  auto* state = new WatchState;
  watch.state_ = state;
  state->woken = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state->changed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->changed == nullptr) return watch;
  state->directory = ::CreateFileW(
      dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (state->directory != INVALID_HANDLE_VALUE && !start_read(*state)) stop_reading(*state);
  return watch;
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

DirectoryWatch::~DirectoryWatch() { release(); }

void DirectoryWatch::release() {
  WatchState* state = state_of(std::exchange(state_, nullptr));
  if (state == nullptr) return;
  stop_reading(*state);
  if (state->changed != nullptr) ::CloseHandle(state->changed);
  if (state->woken != nullptr) ::CloseHandle(state->woken);
  delete state;
}

bool DirectoryWatch::watching() const { return state_ != nullptr && state_of(state_)->reading; }

bool DirectoryWatch::wait(std::chrono::milliseconds limit) {
  DWORD wait_ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
  WatchState* state = state_of(state_);
  HANDLE handles[2];
  DWORD count = 0;
  if (state != nullptr && state->reading) handles[count++] = state->changed;
  if (state != nullptr && state->woken != nullptr) handles[count++] = state->woken;
  if (count == 0) {
    ::Sleep(wait_ms);
    return false;
  }
  DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, wait_ms);
  if (result == WAIT_TIMEOUT) return false;
  if (result == WAIT_FAILED) {
    ::Sleep(wait_ms);  // rather than return at once and have the caller spin
    return false;
  }
  consume_changes(*state);
  if (state->woken != nullptr) ::WaitForSingleObject(state->woken, 0);  // resets it
  return true;
}

void DirectoryWatch::wake() {
  WatchState* state = state_of(state_);
  if (state != nullptr && state->woken != nullptr) ::SetEvent(state->woken);
}

}  // namespace vyn::platform
