// The suite home: where it is, what lies in it, and reading the perches it holds.
//
// Everything vyn keeps on disk lives under one per-user directory, the suite home: DWY_HOME
// when set, else <LOCALAPPDATA>/dwy, else <USERPROFILE>/AppData/Local/dwy (on POSIX builds
// also $XDG_DATA_HOME/dwy, then $HOME/.local/share/dwy). The mailbox root `vynery` holds one
// directory per perch (the path builders themselves are in home.h and perch_path.h, and in
// vyn/located.h for the home this environment selects); nothing is cached. A directory that cannot be created
// is a fatal LayoutError, thrown; callers do not catch it (only the outermost caller does).
// Builders that take a perch id yield no path for an invalid id and create nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/home.h"
#include "common/layout_error.h"
#include "common/liveness.h"
#include "common/perch_path.h"
#include "common/types.h"

namespace vyn {

namespace fs = std::filesystem;

inline constexpr std::uint64_t ORPHAN_GRACE_SECS = 60;

// alpha-w3 and a-wx-w12 are worker ids; -w3, alpha-w, alpha-w3b and alpha-w-3 are not.
bool is_worker_id(std::string_view id);
// True when the directory sits in a `nested` folder (its parent is named exactly "nested"):
// where a vethra's or a worker's perch lives, under its parent's perch.
bool is_nested_dir(const fs::path& path);
bool is_nested_vethra_dir(const fs::path& path);
bool is_nested_worker_dir(const fs::path& path);

// True when something exists at `path`, following links (a dangling link is nothing).
bool path_exists(const fs::path& path);
// True when `path` is a directory, following links; false when its metadata cannot be read.
bool is_directory(const fs::path& path);

// The directories among the entries of `dir`, in listing order, following links; nothing when
// `dir` cannot be listed. Listing stops at the first entry that cannot be read.
std::optional<std::vector<fs::path>> child_directories(const fs::path& dir);

// The perch directories under the mailbox root `root`: each directory of the root in listing
// order, followed at once by the directories of its `nested` folder (one level only, an
// unlistable folder adding nothing). Nothing when `root` itself cannot be listed.
std::optional<std::vector<fs::path>> perch_directories(const fs::path& root);

// True when `dir` can be listed and yields at least one entry.
bool has_entries(const fs::path& dir);

// ---- Removing perch directories: stop and the doctor's repairs ----

// What became of a perch directory that was to be removed. Only a real directory at
// <root>/<id> or <root>/<id>/nested/<id>, reached without passing a link, is ever removed, and
// never while its spool still holds a message that was not delivered.
enum class PerchRemoval {
  Removed,
  Failed,           // the removal went wrong; part of the directory may remain
  NotAPerch,        // not a real directory in its place under the root (a file, a link)
  HoldsMessages,    // its spool, or a nested perch's, holds pending messages
  SpoolUnreadable,  // it has a spool.db whose pending messages could not be counted
};

struct PerchRemovalResult {
  PerchRemoval outcome;
  std::int64_t pending = 0;  // the count, for HoldsMessages
};

// Removes `perch_dir`, under the mailbox root `root`, with everything in it unless the rules
// above keep it. The messages counted are those of the perch and of the perches in its
// `nested` folder, which would go with it. A perch without a spool.db holds nothing; none is
// created to find out (one is made only to be closed, when the perch is removed). The count and the
// decision are one step against senders: each spool is counted under its write lock and closed
// before the lock is let go (see SpoolHold), so a later append reports the perch as gone, and the
// perch is moved aside before its tree is deleted.
PerchRemovalResult remove_perch_dir(const fs::path& perch_dir, const fs::path& root);
// What remove_perch_dir would answer, touching nothing: Removed means it would be removed.
PerchRemovalResult removal_verdict(const fs::path& perch_dir, const fs::path& root);

// Clears a perch that stays: removes ready, poison, .idle-ready, .has-messages and
// inbox/*.msg, ignoring every failure.
void clear_perch_markers(const fs::path& perch_dir);

// ---- Sync settings: the member "sync" of settings.json, written by the sync set-up. ----

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// "unset", "enabled", "declined", "remind-later", "failing".
const char* sync_state_word(SyncState state);

struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;
};

// Reads a whole settings.json text; nothing when it or its "sync" member is unusable.
std::optional<SyncSettings> parse_sync_settings(std::string_view settings_json);
// The settings of `home` (ensured); the defaults whenever anything about the file is wrong.
SyncSettings load_sync_settings(const Home& home);

// ---- Perch scan (liveness is in liveness.h) ----

struct PerchEntry {
  std::string id;  // the directory's name, not the record's vyn_id
  InfoJson info;
  fs::path dir;
};

struct TrackedAgentSummary {
  std::string last_started;
  std::string last_machine;
  std::optional<std::string> last_project;
};

// Every readable perch record of the mailbox root, flat and one `nested` level,
// de-duplicated: a perch found nested is reported from there only, even if a flat copy of it
// exists. Creates nothing: a missing mailbox root gives no entries.
std::vector<PerchEntry> scan_perches(const Home& home);
// Calls `visit` with each entry scan_perches() returns, in the same order, holding one record
// at a time (so a scan of a large home costs memory for its paths only).
void for_each_perch(const Home& home, const std::function<void(const PerchEntry&)>& visit);
// The agent's tracked record, else its flat perch record read as plain JSON; nothing for an
// invalid id or when neither can be read. Creates nothing.
std::optional<TrackedAgentSummary> tracked_agent_summary(const Home& home, std::string_view id);

// The perch directories of a mailbox root as one walk found them (perch_directories' order),
// each with its record read once: what a doctor run looks at, taken when the run starts and
// handed to every check, so the root is listed and every info.json parsed once per run.
// Markers and processes are not part of it: whoever asks whether a perch is live reads them
// afresh. Holds every record at once (for_each_perch is the lean walk). Not thread-safe.
class PerchSnapshot {
 public:
  // Walks the mailbox root of `home`; creates nothing.
  static PerchSnapshot take(const Home& home);

  // False when the mailbox root could not be listed.
  bool root_listed() const { return root_listed_; }
  // Every perch directory, in walk order, with or without a readable record.
  const std::vector<fs::path>& dirs() const { return dirs_; }
  // Calls `visit` with each entry scan_perches() would return, in the same order.
  void for_each_entry(const std::function<void(const PerchEntry&)>& visit) const;
  // Called after repairs removed `removed`: forgets those directories, and the perches nested
  // in them, that are no longer directories, so that later checks see the home as a new walk
  // would.
  void forget_removed(const std::vector<fs::path>& removed);

 private:
  bool root_listed_ = false;
  std::vector<fs::path> dirs_;
  std::vector<std::optional<PerchEntry>> records_;  // one per directory, in the same order
};

}  // namespace vyn
