// Reading every perch record at once: the scan that list and stop read, the snapshot a doctor
// run reads, and the tracked-agent summary (liveness is in liveness.h). Creates nothing. Any
// thread, except PerchSnapshot (one thread).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/home.h"
#include "common/types.h"

namespace vyn {

struct PerchEntry {
  std::string id;  // the directory's name, not the record's vyn_id
  InfoJson info;
  std::filesystem::path dir;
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
  const std::vector<std::filesystem::path>& dirs() const { return dirs_; }
  // The links the walk found where a perch or a `nested` folder would be, not followed.
  const std::vector<std::filesystem::path>& linked() const { return linked_; }
  // Calls `visit` with each entry scan_perches() would return, in the same order.
  void for_each_entry(const std::function<void(const PerchEntry&)>& visit) const;
  // Called after repairs removed `removed`: forgets those directories, and the perches nested
  // in them, that are no longer directories, so that later checks see the home as a new walk
  // would.
  void forget_removed(const std::vector<std::filesystem::path>& removed);

 private:
  bool root_listed_ = false;
  std::vector<std::filesystem::path> dirs_;
  std::vector<std::filesystem::path> linked_;
  std::vector<std::optional<PerchEntry>> records_;  // one per directory, in the same order
};

}  // namespace vyn
