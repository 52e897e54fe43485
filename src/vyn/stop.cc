#include "vyn/stop.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/json_writer.h"
#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/perch_removal.h"
#include "common/perch_walk.h"
#include "common/record_file.h"
#include "common/shared_file.h"
#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "vyn/host_session.h"

namespace vyn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NO_TARGET = "stop requires an ID or --all";

// Stop goes on past a file it cannot remove: the process is already terminated, and a
// marker left behind is for the next stop or the doctor's stale check.
void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Whether anything, a dangling link included, is at `path`.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Clock granularity of file times and process start times: a record written up to this much
// before its process seemingly started is still that process's record.
constexpr std::chrono::seconds START_TIME_SLACK{2};

// The record's time is taken before its pid, so a record rewritten in between can only make
// stop spare a process, never terminate the wrong one.
std::optional<fs::file_time_type> record_written(const fs::path& perch) {
  std::error_code ec;
  auto written = fs::last_write_time(info_json_path(perch), ec);
  if (ec) return std::nullopt;
  return written;
}

// A process that started well after the record was last written cannot be the one the record
// names: its pid was free and has been reused. One whose start time is unknown is trusted.
bool started_after(std::uint32_t pid, fs::file_time_type written) {
  auto started = platform::process_start_time(pid);
  if (!started) return false;
  return *started > std::chrono::file_clock::to_sys(written) + START_TIME_SLACK;
}

// The pid stop may terminate for this perch. A record whose time cannot be read is not
// trusted to name the process: nothing is.
std::optional<std::uint32_t> terminable_pid(const fs::path& perch) {
  auto written = record_written(perch);
  if (!written) return std::nullopt;
  auto pid = read_pid(perch);
  if (!pid || started_after(*pid, *written)) return std::nullopt;
  return pid;
}

// How long a stopped agent has to shut down (its listener removes its `ready` and registry
// row) before it is killed.
constexpr std::chrono::seconds END_GRACE{1};

// The processes the perches record, all asked to end at once, so that the grace runs once.
void end_recorded_processes(const std::vector<fs::path>& perches) {
  std::vector<std::uint32_t> pids;
  for (const auto& perch : perches) {
    if (auto pid = terminable_pid(perch)) pids.push_back(*pid);
  }
  platform::end_processes(pids, END_GRACE);
}

bool wants_removal(const fs::path& perch) {
  auto info = load_info_json(perch);
  return !info || info->state == PerchState::Working;
}

StopPlanEntry plan_for(const fs::path& perch, const fs::path& root, std::string id,
                       bool spare_served) {
  if (spare_served && is_host_served(perch)) {
    return {std::move(id), std::nullopt, StopPlanEntry::Action::Offline};
  }
  std::optional<std::uint32_t> pid = terminable_pid(perch);
  if (pid && !pid_alive(*pid)) pid.reset();
  using Action = StopPlanEntry::Action;
  if (!vyn::is_directory(perch)) return {std::move(id), pid, Action::None};
  if (!wants_removal(perch)) return {std::move(id), pid, Action::Clear};
  bool removable = removal_verdict(perch, root).outcome == PerchRemoval::Removed;
  return {std::move(id), pid, removable ? Action::Remove : Action::Keep};
}

// A perch whose state is `Working` or unreadable is removed whole, unless it must be kept
// (see remove_perch_dir); every other perch, and a kept one, is cleared of its markers.
void finish_perch(const fs::path& perch, const fs::path& root) {
  if (wants_removal(perch) && remove_perch_dir(perch, root).outcome == PerchRemoval::Removed) {
    return;
  }
  clear_perch_markers(perch);
}

// Always the flat perch of the id, even for ids whose kind names a nested one; nothing when
// it is a link: what a link points at is no perch of the id's, and its record may name any
// process.
std::optional<fs::path> own_flat_perch(const Home& home, std::string_view id) {
  auto perch = flat_perch_dir(home, id);
  if (perch && is_linked_perch(*perch, home.vynery)) return std::nullopt;
  return perch;
}

StopOutcome stop_single(const Home& home, std::string_view id) {
  const fs::path& root = home.vynery;
  auto perch = own_flat_perch(home, id);
  if (perch) {
    end_recorded_processes({*perch});
    // Never through a link: a `poison` linked elsewhere would truncate that file.
    // A poison that cannot be written is passed over: the process was terminated just above.
    platform::write_file_no_follow(*perch / "poison", "");
  }
  forget_session(home, id);
  if (perch) finish_perch(*perch, root);
  return StopOutcome{{std::string(id)}, StopMode::Single};
}

// The perches stop may end, listed afresh: all of them, or those no host serves.
std::vector<fs::path> perches_to_end(const Home& home, bool spare_served) {
  std::vector<fs::path> perches = all_perch_dirs(home);
  if (spare_served)
    std::erase_if(perches, [](const fs::path& perch) { return is_host_served(perch); });
  return perches;
}

// Each pass lists the perches afresh: an agent that wrote its record after the first pass
// is still terminated by the second. With `spare_served`, an agent a host serves is taken
// offline instead, and its session-cache lines stay.
StopReport stop_all(const Home& home, const StopOptions& options, bool spare_served) {
  end_recorded_processes(perches_to_end(home, spare_served));
  if (options.between_passes) options.between_passes();
  end_recorded_processes(perches_to_end(home, spare_served));

  StopReport report{{{}, StopMode::All}, {}};
  std::vector<fs::path> perches = all_perch_dirs(home);
  if (spare_served) {
    for (const auto& perch : perches) {
      if (is_host_served(perch))
        report.offline.push_back(platform::path_text_lossy(perch.filename()));
    }
  }
  keep_sessions_of(home, report.offline);
  for (const auto& perch : perches) {
    const std::string id = platform::path_text_lossy(perch.filename());
    if (std::find(report.offline.begin(), report.offline.end(), id) != report.offline.end()) {
      take_offline(home, id);
      continue;
    }
    finish_perch(perch, home.vynery);
    report.outcome.stopped.push_back(id);
  }
  return report;
}

}  // namespace

bool is_host_served(const fs::path& perch) {
  auto info = load_info_json(perch);
  if (!info || (info->mode != MCP_MODE && info->mode != HOOK_MODE)) return false;
  auto pid = terminable_pid(perch);
  return pid && platform::pid_alive(*pid);
}

Result<StopOutcome> stop_result(const Home& home, std::optional<std::string_view> id, bool all,
                                const StopOptions& options) {
  if (!all && !id) return std::unexpected(Error::usage(std::string(NO_TARGET)));
  ensure_vynery(home);
  if (all) return stop_all(home, options, false).outcome;
  return stop_single(home, *id);
}

Result<StopReport> stop_agents(const Home& home, std::optional<std::string_view> id, bool all,
                               bool force, const StopOptions& options) {
  if (!all && !id) return std::unexpected(Error::usage(std::string(NO_TARGET)));
  ensure_vynery(home);
  if (all) return stop_all(home, options, !force);
  auto perch = flat_perch_dir(home, *id);
  if (!force && perch && is_host_served(*perch)) {
    take_offline(home, *id);
    return StopReport{{{}, StopMode::Single}, {std::string(*id)}};
  }
  return StopReport{stop_single(home, *id), {}};
}

Result<StopPlan> stop_plan(const Home& home, std::optional<std::string_view> id, bool all,
                           bool spare_served) {
  if (!all && !id) return std::unexpected(Error::usage(std::string(NO_TARGET)));
  if (!all) {
    StopPlan plan{StopMode::Single, {}};
    auto perch = own_flat_perch(home, *id);
    plan.perches.push_back(
        perch ? plan_for(*perch, home.vynery, std::string(*id), spare_served)
              : StopPlanEntry{std::string(*id), std::nullopt, StopPlanEntry::Action::None});
    return plan;
  }
  StopPlan plan{StopMode::All, {}};
  for (const auto& perch : all_perch_dirs(home)) {
    plan.perches.push_back(
        plan_for(perch, home.vynery, platform::path_text_lossy(perch.filename()), spare_served));
  }
  return plan;
}

const char* action_word(StopPlanEntry::Action action) {
  switch (action) {
    case StopPlanEntry::Action::None: return "none";
    case StopPlanEntry::Action::Clear: return "clear";
    case StopPlanEntry::Action::Remove: return "remove";
    case StopPlanEntry::Action::Keep: return "keep";
    case StopPlanEntry::Action::Offline: return "offline";
  }
  return "none";
}

std::string serialize(const StopPlan& plan) {
  JsonWriter json;
  json.begin_object().key("mode").text(word(plan.mode)).key("dry_run").boolean(true);
  json.key("perches").begin_array();
  for (const auto& entry : plan.perches) {
    json.begin_object().key("id").text(entry.id).key("pid");
    if (entry.pid) {
      json.number(*entry.pid);
    } else {
      json.null();
    }
    json.key("action").text(action_word(entry.action)).end_object();
  }
  json.end_array().end_object();
  return json.take();
}

std::vector<fs::path> all_perch_dirs(const Home& home) {
  // An unlistable mailbox root has no perches to stop; the named id is still forgotten.
  return perch_directories(home.vynery).value_or(std::vector<fs::path>{});
}

void forget_session(const Home& home, std::string_view id) {
  const fs::path cache = session_cache_path(home);
  if (!exists_at(cache)) return;
  auto lock = lock_shared_file(cache, SESSION_CACHE_LOCK_WAIT);
  if (!lock) return;  // a cache another process keeps busy keeps this id's lines
  auto text = read_file(cache);
  if (!text || !is_valid_utf8(*text)) return;

  std::string suffix(1, '\t');
  suffix += id;
  std::string kept;
  for (auto line : split_lines(*text)) {
    if (line.ends_with(suffix)) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  // A cache that cannot be rewritten keeps this id's lines; stop goes on as with every file.
  (void)replace_shared_file(cache, kept, platform::LinkAtPath::ReplaceIt);
}

void clear_session_cache(const Home& home) {
  const fs::path cache = session_cache_path(home);
  if (!exists_at(cache)) return;
  auto lock = lock_shared_file(cache, SESSION_CACHE_LOCK_WAIT);
  remove_file(cache);  // removed even when the lock is not to be had: all mode clears it all
}

void keep_sessions_of(const Home& home, const std::vector<std::string>& kept) {
  if (kept.empty()) return clear_session_cache(home);
  const fs::path cache = session_cache_path(home);
  auto text = read_file(cache);
  if (!text || !is_valid_utf8(*text)) return clear_session_cache(home);
  std::string lines;
  for (auto line : split_lines(*text)) {
    const auto tab = line.rfind('\t');
    if (tab == std::string_view::npos) continue;
    if (std::find(kept.begin(), kept.end(), line.substr(tab + 1)) == kept.end()) continue;
    lines.append(line);
    lines.push_back('\n');
  }
  platform::write_file_no_follow(cache, lines);
}

}  // namespace vyn
