// result_variants' adapter: the library in the suite home this environment selects. Each
// function here locates the home (DWY_HOME, else the default home; see common/home.h) at every
// call, ensures the directories its result lies in, and calls the library's function of the
// same name that takes a Home, so that nothing is kept between cases. They are the module
// functions other tools of the suite know by name; vyn's own front ends build one Invocation
// at their start and pass its home down instead. Errors of the operations come back as their
// text, which a failed case reports as it is. LayoutError, as ever, when the home cannot be
// located or created. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/layout_error.h"
#include "common/outcomes.h"
#include "common/perch_scan.h"
#include "common/sync_settings.h"
#include "common/vynery.h"

namespace vyn {
struct SeedReport;  // common/tracked.h
struct SpoolStats;  // common/spool.h
}  // namespace vyn

namespace vyn::suite {

// ---- The home's layout (ensuring each directory named) ----

// Where the suite home is, without creating it.
std::filesystem::path home_path();
std::filesystem::path dwy_home();
std::filesystem::path vynery_dir();
std::filesystem::path tracked_dir();
std::filesystem::path status_dir();
std::filesystem::path settings_path();
std::filesystem::path seed_dir();
std::filesystem::path session_cache_path();
// Nothing for an invalid id.
std::optional<std::filesystem::path> tracked_agent_info_path(std::string_view id);
std::optional<std::filesystem::path> flat_info_json_path(std::string_view id);
std::optional<std::filesystem::path> wrapper_pid_path(std::string_view id);

// ---- Perch paths (ensuring the mailbox root) ----

std::optional<std::filesystem::path> flat_perch_dir(std::string_view id);
std::optional<std::filesystem::path> nested_perch_dir(std::string_view parent, std::string_view id);
// The perch directory of `id`, or nothing for an invalid id (or parent id).
std::optional<std::filesystem::path> perch_dir(
    std::string_view id, std::optional<std::string_view> parent = std::nullopt);
std::optional<std::filesystem::path> perch_ready_path(
    std::string_view id, std::optional<std::string_view> parent = std::nullopt);

// ---- Records, liveness, settings and the tracked repository ----

bool flat_perch_is_live(std::string_view id);
bool wrapper_alive(std::string_view id);
SyncSettings load_sync_settings();
std::vector<PerchEntry> scan_perches();
void for_each_perch(const std::function<void(const PerchEntry&)>& visit);
std::optional<TrackedAgentSummary> tracked_agent_summary(std::string_view id);
SeedReport inspect_seed();
std::vector<std::filesystem::path> nested_repos();

// ---- The spool of an agent by id (an invalid id fails with InvalidId) ----

Result<void> enqueue(std::string_view id, std::string_view from_id, std::string_view body);
Result<std::int64_t> pending_count(std::string_view id);
Result<SpoolStats> spool_stats(std::string_view id);

// ---- The operations; their errors as text ----

std::expected<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                                    std::string_view body);
bool target_is_live(std::string_view id);
// Delivers directly, else into the spool; the error's text when the message was stored nowhere.
std::expected<void, std::string> deliver(std::string_view target, std::string_view from,
                                         std::string_view body);
ListOutcome list_result(bool online_only, bool live_only, bool include_vethra);
// "stop requires an ID or --all", without locating the home, when neither is given.
std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all);
std::vector<std::filesystem::path> all_perch_dirs();
void forget_session(std::string_view id);
void clear_session_cache();
DoctorOutcome doctor_result(bool fix);

}  // namespace vyn::suite
