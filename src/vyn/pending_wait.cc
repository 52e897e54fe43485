#include "vyn/pending_wait.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/spool.h"
#include "common/vynery.h"
#include "platform/dir_watch.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "vyn/agent_id.h"
#include "vyn/display.h"
#include "vyn/errors.h"

namespace vyn {

namespace fs = std::filesystem;

// Kept on the heap so that moving a waiter moves only the pointer; the atomic could not be moved
// itself. A moved-from waiter has no state and may only be assigned to or destroyed.
struct PendingWaiter::State {
  std::string id;
  fs::path dir;
  platform::DirectoryWatch watch;
  // Nothing resets this flag, so after cancel() each later wait() returns 0 too.
  std::atomic<bool> cancelled{false};
};

PendingWaiter::PendingWaiter(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingWaiter::PendingWaiter(PendingWaiter&&) noexcept = default;
PendingWaiter& PendingWaiter::operator=(PendingWaiter&&) noexcept = default;
PendingWaiter::~PendingWaiter() = default;

Result<PendingWaiter> PendingWaiter::open(const Home& home, std::string_view id) {
  auto perch = perch_for_stores(home, id);
  if (!perch) return std::unexpected(perch.error());
  if (!path_exists(perch->dir)) return std::unexpected(Error::no_perch(id));
  // A look at the spool changes its files, and a commit is seen only after its writes to them:
  // the marker each append writes once committed is the news (and the poll the fallback).
  // The watch starts at the first wait, after a look that may find a message already there.
  auto watch = platform::DirectoryWatch::deferred(perch->dir, spool_file_names());
  return PendingWaiter(
      std::unique_ptr<State>(new State{std::string(id), perch->dir, std::move(watch), {}}));
}

Result<std::int64_t> PendingWaiter::wait(std::chrono::milliseconds limit) {
  using Pending = Result<std::int64_t>;
  const auto deadline = platform::Deadline::after(limit);
  auto found =
      platform::look_until(state_->watch, deadline, PENDING_POLL, [&]() -> std::optional<Pending> {
        if (cancelled()) return Pending(0);
        auto pending = pending_now();
        if (!pending || *pending > 0) return pending;
        return std::nullopt;
      });
  return found ? *found : Pending(0);
}

Result<std::int64_t> PendingWaiter::wait_until(std::chrono::steady_clock::time_point deadline,
                                               std::chrono::milliseconds at_most) {
  return wait(platform::Deadline(deadline).left_at_most(at_most));
}

Result<std::int64_t> PendingWaiter::pending_now() const {
  auto pending = pending_count_if_present(state_->dir);
  if (!pending) return std::unexpected(unreadable_spool(state_->id, pending.error()));
  return *pending;
}

void PendingWaiter::cancel() {
  // The flag is set before the wake-up, so a wait that is woken finds it set when it loops.
  state_->cancelled = true;
  state_->watch.wake();
}

bool PendingWaiter::cancelled() const { return state_->cancelled; }

namespace {

// How long a new waiter tries for the waiter lock: a holder that is another waiter keeps it,
// while one that only looks whether it is held (FileLock::is_held) lets go at once.
constexpr std::chrono::milliseconds WAITER_LOCK_WAIT{500};

// The host's liveness is looked at this often.
constexpr std::chrono::milliseconds HOST_CHECK{1000};

bool host_gone(std::optional<std::uint32_t> host_pid) {
  return host_pid && !platform::pid_alive(*host_pid);
}

// Messages pending now that no other reader takes within IDLE_SETTLE.
Result<std::int64_t> settled_pending(PendingWaiter& waiter) {
  const auto until = platform::Deadline::after(IDLE_SETTLE);
  for (;;) {
    auto pending = waiter.pending_now();
    if (!pending || *pending == 0 || until.passed()) return pending;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

Result<IdleOutcome> wait_while_idle(const Home& home, std::string_view id,
                                    std::optional<std::uint32_t> host_pid,
                                    std::chrono::milliseconds limit) {
  auto waiter = PendingWaiter::open(home, id);
  if (!waiter) return std::unexpected(waiter.error());
  const fs::path lock_path = waiter_lock_path(resolve_perch(home, id)->dir);
  auto lock = platform::FileLock::acquire(lock_path, WAITER_LOCK_WAIT);
  if (!lock) {
    return std::unexpected(Error::io("cannot lock " + platform::path_text_lossy(lock_path) + ": " +
                                     lock.error().message()));
  }
  if (!*lock) return IdleOutcome{IdleEnd::OtherWaiter};
  auto pending = settled_pending(*waiter);
  if (!pending) return std::unexpected(pending.error());
  if (*pending > 0) return IdleOutcome{IdleEnd::Pending, *pending};
  const auto deadline = platform::Deadline::after(limit);
  for (;;) {
    if (host_gone(host_pid)) return IdleOutcome{IdleEnd::HostGone};
    if (deadline.passed()) return IdleOutcome{IdleEnd::TimedOut};
    auto found = waiter->wait(deadline.left_at_most(HOST_CHECK));
    if (!found) return std::unexpected(found.error());
    if (*found > 0) return IdleOutcome{IdleEnd::Pending, *found};
  }
}

}  // namespace vyn
