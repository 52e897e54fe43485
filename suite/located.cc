/*
 * Turns calls that carry no home into library calls that do, and holds no state between them.
 * `located` ensures a directory before the library runs. `in_located_home` and `perch_of` work out
 * a perch path first and ensure the mailbox root only once that succeeds. Several other wrappers
 * pass on a home that was merely located. Inside a wrapper, an unqualified call of the wrapper's
 * own name reaches the library's overload through the namespace of its Home argument; without that
 * argument it would resolve to the functions here.
 */
#include "suite/located.h"

#include "common/home.h"
#include "common/liveness.h"
#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/spool.h"
#include "common/tracked.h"
#include "vyn/agent_id.h"
#include "vyn/doctor/doctor.h"
#include "vyn/list.h"
#include "vyn/send.h"
#include "vyn/stop.h"

namespace vyn::suite {
namespace fs = std::filesystem;
namespace {

// The located home with the directory `ensure` makes.
template <typename Ensure>
Home located(Ensure ensure) {
  Home home = Home::locate();
  // What `ensure` returns is dropped: callers of this helper need the whole Home, to read a field
  // or pass it on.
  ensure(home);
  return home;
}

Home with_root() { return located(ensure_root); }
Home with_vynery() { return located(ensure_vynery); }
Home with_tracked() { return located(ensure_tracked); }
Home with_status() { return located(ensure_status); }

// The path `build` makes in the located home, with the mailbox root ensured, for a valid id.
template <typename Build>
std::optional<fs::path> in_located_home(Build build) {
  Home home = Home::locate();
  auto path = build(home);
  // Ensuring comes after `build`, so an id that yields no path leaves the mailbox root uncreated.
  if (path) ensure_vynery(home);
  return path;
}

// Like `in_located_home`, but it keeps the error, so the spool functions can report why an id was
// refused.
Result<fs::path> perch_of(std::string_view id) {
  Home home = Home::locate();
  auto perch = perch_for_stores(home, id);
  if (!perch) return std::unexpected(perch.error());
  ensure_vynery(home);
  return std::move(perch->dir);
}

}  // namespace

fs::path home_path() { return Home::locate().root; }
fs::path dwy_home() { return ensure_root(Home::locate()); }
fs::path vynery_dir() { return ensure_vynery(Home::locate()); }
fs::path tracked_dir() { return ensure_tracked(Home::locate()); }
fs::path status_dir() { return ensure_status(Home::locate()); }
fs::path settings_path() { return with_root().settings; }
fs::path seed_dir() { return seed_dir(with_tracked()); }
fs::path session_cache_path() { return session_cache_path(with_vynery()); }

std::optional<fs::path> tracked_agent_info_path(std::string_view id) {
  // Checked before `with_tracked()`, which would already have created the directory for an id that
  // is then refused.
  if (!is_valid_perch_id(id)) return std::nullopt;
  return tracked_agent_info_path(with_tracked(), id);
}

std::optional<fs::path> flat_info_json_path(std::string_view id) {
  auto dir = flat_perch_dir(id);
  if (!dir) return std::nullopt;
  return info_json_path(*dir);
}

std::optional<fs::path> wrapper_pid_path(std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  return wrapper_pid_path(with_status(), id);
}

std::optional<fs::path> flat_perch_dir(std::string_view id) {
  return in_located_home([&](const Home& home) { return flat_perch_dir(home, id); });
}

std::optional<fs::path> nested_perch_dir(std::string_view parent, std::string_view id) {
  return in_located_home([&](const Home& home) { return nested_perch_dir(home, parent, id); });
}

std::optional<fs::path> perch_dir(std::string_view id, std::optional<std::string_view> parent) {
  return in_located_home([&](const Home& home) -> std::optional<fs::path> {
    // The reason for a failure is dropped here; callers that need it go through `perch_of`.
    auto perch = resolve_perch(home, id, parent);
    if (!perch) return std::nullopt;
    return std::move(perch->dir);
  });
}

std::optional<fs::path> perch_ready_path(std::string_view id,
                                         std::optional<std::string_view> parent) {
  auto dir = perch_dir(id, parent);
  if (!dir) return std::nullopt;
  return ready_path(*dir);
}

bool flat_perch_is_live(std::string_view id) {
  auto dir = flat_perch_dir(id);
  // An id without a perch path counts as not live, and `dir` is dereferenced only when it holds
  // one.
  return dir && perch_is_live(*dir);
}

// Unlike `wrapper_pid_path`, this has no id check of its own, so the status directory is ensured
// whatever the id.
bool wrapper_alive(std::string_view id) { return wrapper_alive(with_status(), id); }

SyncSettings load_sync_settings() { return load_sync_settings(Home::locate()); }

std::vector<PerchEntry> scan_perches() { return scan_perches(with_vynery()); }

void for_each_perch(const std::function<void(const PerchEntry&)>& visit) {
  for_each_perch(with_vynery(), visit);
}

std::optional<TrackedAgentSummary> tracked_agent_summary(std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  Home home = with_tracked();
  auto summary = tracked_agent_summary(home, id);
  // The fallback reads the flat perch record: a missing mailbox root holds none, and is
  // ensured, as every builder of a perch path ensures it, only when the fallback was needed.
  if (!summary) ensure_vynery(home);
  // May still be empty: the lookup is not repeated after the mailbox root is ensured.
  return summary;
}

SeedReport inspect_seed() { return inspect_seed(Home::locate()); }
std::vector<fs::path> nested_repos() { return nested_repos(Home::locate()); }

Result<void> enqueue(std::string_view id, std::string_view from_id, std::string_view body) {
  return and_then(perch_of(id),
                  [&](const fs::path& dir) { return enqueue_at(dir, from_id, body); });
}

Result<std::int64_t> pending_count(std::string_view id) {
  // Even this read ensures the mailbox root for a valid id, because `perch_of` does so before the
  // count is taken.
  return and_then(perch_of(id), [](const fs::path& dir) { return pending_count_at(dir); });
}

Result<SpoolStats> spool_stats(std::string_view id) {
  return and_then(perch_of(id), [](const fs::path& dir) { return spool_stats_at(dir); });
}

std::expected<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                                    std::string_view body) {
  auto sent = send_result(Home::locate(), target, from, body);
  // Only the text survives, not the error code. A target such as "../bob" does not come this way:
  // the library answers it with a SendOutcome whose status is NoPerch.
  if (!sent) return std::unexpected(std::move(sent.error().message));
  return std::move(*sent);
}

bool target_is_live(std::string_view id) { return target_is_live(Home::locate(), id); }

std::expected<void, std::string> deliver(std::string_view target, std::string_view from,
                                         std::string_view body) {
  auto delivered = vyn::deliver(Home::locate(), target, from, body);
  // Here the target "../bob" is an error, with the text: not a valid agent id: "../bob".
  if (!delivered) return std::unexpected(std::move(delivered.error().message));
  return {};
}

ListOutcome list_result(bool online_only, bool live_only, bool include_vethra) {
  return vyn::list_result(Home::locate(), online_only, live_only, include_vethra);
}

std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all) {
  // A request without a target touches nothing, not even the environment.
  if (!all && !id) return std::unexpected(std::string("stop requires an ID or --all"));
  // When both an id and `all` are given, both are passed on and the library settles which counts.
  auto stopped = stop_result(Home::locate(), id, all);
  if (!stopped) return std::unexpected(std::move(stopped.error().message));
  return std::move(*stopped);
}

std::vector<fs::path> all_perch_dirs() { return all_perch_dirs(with_vynery()); }
// Ensures the mailbox root first, so forgetting a session in a fresh home still creates that
// directory, as does clearing the cache.
void forget_session(std::string_view id) { forget_session(with_vynery(), id); }
void clear_session_cache() { clear_session_cache(with_vynery()); }

// The home is only located, so no directory is created on the doctor's behalf before it looks.
DoctorOutcome doctor_result(bool fix) { return vyn::doctor_result(Home::locate(), fix); }

}  // namespace vyn::suite
