// The flag and the registered watches, shared by the POSIX and the Windows handlers.
//
// The handler may run on any thread (a signal handler interrupts one; Windows runs console
// handlers on a thread of their own) while another thread unregisters a watch and destroys
// it. So the slots are atomics, and stop_waking waits until no handler is between reading a
// slot and waking its watch.
#include <array>
#include <atomic>
#include <thread>

#include "platform/dir_watch.h"
#include "platform/shutdown.h"
#include "platform/shutdown_state.h"

namespace vyn::platform {
namespace {

constexpr std::size_t WATCH_SLOTS = 8;

std::atomic<bool> requested{false};
std::atomic<int> handlers_running{0};
std::array<std::atomic<DirectoryWatch*>, WATCH_SLOTS> watches{};

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<DirectoryWatch*>::is_always_lock_free);

}  // namespace

void note_shutdown_request() {
  handlers_running.fetch_add(1);
  requested.store(true);
  for (auto& slot : watches) {
    if (DirectoryWatch* watch = slot.load()) watch->wake();
  }
  handlers_running.fetch_sub(1);
}

bool shutdown_requested() { return requested.load(); }

void wake_on_shutdown(DirectoryWatch* watch) {
  if (watch == nullptr) return;
  for (auto& slot : watches) {
    DirectoryWatch* empty = nullptr;
    if (slot.compare_exchange_strong(empty, watch)) break;
  }
  // A request that came before the registration would otherwise go unseen until the limit.
  if (requested.load()) watch->wake();
}

void stop_waking(DirectoryWatch* watch) {
  if (watch == nullptr) return;
  for (auto& slot : watches) {
    DirectoryWatch* expected = watch;
    slot.compare_exchange_strong(expected, nullptr);
  }
  // A handler on another thread may still hold the pointer it read; it is done in moments.
  while (handlers_running.load() > 0) std::this_thread::yield();
}

}  // namespace vyn::platform
