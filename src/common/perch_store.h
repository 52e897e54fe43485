// The perch store: the one owner of what a perch directory holds and under which names, of
// the walk over the mailbox root, of the rule for whether a perch has a spool, of removing a
// perch, of reading every perch record at once (the scan and the snapshot that list, stop
// and the doctor read), and of narrowing what vyn made there to its owner. Other modules
// reach the files of a perch only through these.
//
// Nothing here creates a directory or a store, except where removal says so. Any thread,
// except PerchSnapshot (one thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/home.h"
#include "common/types.h"

namespace vyn {

namespace fs = std::filesystem;

// The files of a perch, by name: the only place that spells them.
fs::path info_json_path(const fs::path& perch_dir);  // "info.json"
fs::path ready_path(const fs::path& perch_dir);      // "ready"
fs::path spool_path(const fs::path& perch_dir);      // "spool.db"
// The names of the spool's files: "spool.db", its WAL "spool.db-wal" and the WAL's index
// "spool.db-shm". Every connection that opens the spool resizes the index, and an append's
// writes to the WAL come before its commit can be seen; the `.has-messages` marker, written
// after each append has committed, is what says a message came.
std::vector<fs::path> spool_file_names();
fs::path history_path(const fs::path& perch_dir);       // "history.db"
fs::path has_messages_path(const fs::path& perch_dir);  // ".has-messages"
// The file vyn's listener holds locked for its whole life; it holds the listener's pid.
fs::path listener_lock_path(const fs::path& perch_dir);  // "listener.lock"
// The file a reader holds locked while it shows the perch's messages (reader_lock.h).
fs::path reader_lock_path(const fs::path& perch_dir);  // "reader.lock"
// The file an idle hook holds locked while it waits for the agent's next message.
fs::path waiter_lock_path(const fs::path& perch_dir);  // "waiter.lock"
// The file a ring holds locked while it waits for its answer; it holds the id it rang.
fs::path ring_lock_path(const fs::path& perch_dir);  // "ring.lock"
// The folder of the perches nested in this one: a vethra's and its workers'.
fs::path nested_folder(const fs::path& perch_dir);  // "nested"

// ---- Whether a perch has a spool ----

// True only when the file system reports nothing at spool.db: a perch without a spool holds
// no messages, and none is created to find out. A spool.db whose metadata cannot be read is
// not absent, so that opening it reports the failure rather than reading it as empty; nor is
// one whose `-wal` or `-shm` beside it is there but no regular file.
bool spool_is_absent(const fs::path& perch_dir);
// True when spool.db is a regular file, not followed through a link: the only spool a
// removal counts and closes. Anything else there (a link, a directory) holds none of this
// perch's messages, and opening it could block or reach outside the perch; one whose type
// cannot be read counts as none, since what hides it also keeps the perch from being deleted.
bool has_spool_file(const fs::path& perch_dir);

// ---- A perch is a real directory in the home ----

// Whether `perch_dir`, or a directory between it and the mailbox root `root` (a nested
// perch's parent and its `nested` folder), is a link (on Windows, any reparse point): such a
// perch would keep its stores wherever the link points, outside the home or in another
// agent's perch. Not followed; false for a path that does not exist.
bool is_linked_perch(const fs::path& perch_dir, const fs::path& root);

// `path` below the mailbox root `root` as the walk names it to a person: "bob",
// "alice/nested" (components joined with '/' on every system).
std::string name_below_root(const fs::path& path, const fs::path& root);

// Nothing for a perch that is not linked; else Io, "the perch of <id> is a link, not a
// directory in the home: not followed". Every operation that reads or writes a perch's
// stores asks this first.
Result<void> refuse_linked_perch(std::string_view id, const fs::path& perch_dir,
                                 const fs::path& root);

// ---- Walking the mailbox root ----

// True when the directory sits in a `nested` folder (its parent is named exactly "nested"):
// where a vethra's or a worker's perch lives, under its parent's perch.
bool is_nested_dir(const fs::path& path);
bool is_nested_vethra_dir(const fs::path& path);
bool is_nested_worker_dir(const fs::path& path);

// The directories among the entries of `dir`, in listing order, following links; nothing when
// `dir` cannot be listed. Listing stops at the first entry that cannot be read.
std::optional<std::vector<fs::path>> child_directories(const fs::path& dir);

// The perch directories under the mailbox root `root`: each directory of the root in listing
// order, followed at once by the directories of its `nested` folder (one level only, an
// unlistable folder adding nothing). A link is never followed: a linked perch, or a `nested`
// folder that is a link, is left out, and added to `linked` when that is given. Nothing when
// `root` itself cannot be listed.
std::optional<std::vector<fs::path>> perch_directories(const fs::path& root,
                                                       std::vector<fs::path>* linked = nullptr);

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

// ---- Keeping the mailbox private ----

// Takes the group's and others' permissions from the perch directory `perch_dir` and from
// the files vyn writes there: its record and markers, its locks, the spool and the archive
// with their WAL files. Whatever else lies in the perch keeps its mode; no link is followed
// and failures are ignored.
void narrow_perch(const fs::path& perch_dir);
// The same for all vyn made in the mailbox: each real directory in the root and in its
// perches' `nested` folders, the registry and the session cache, the home's root when it is
// the suite's own folder (Home::default_root), and the mailbox root itself last. For a home
// made by an earlier version, which left all of it open to the group and others.
void narrow_mailbox(const Home& home);
// Narrows the mailbox (narrow_mailbox) when its root is open to the group or others; one
// metadata read of the root when it is not, so every writer can afford it.
void keep_mailbox_private(const Home& home);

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
  // The links the walk found where a perch or a `nested` folder would be, not followed.
  const std::vector<fs::path>& linked() const { return linked_; }
  // Calls `visit` with each entry scan_perches() would return, in the same order.
  void for_each_entry(const std::function<void(const PerchEntry&)>& visit) const;
  // Called after repairs removed `removed`: forgets those directories, and the perches nested
  // in them, that are no longer directories, so that later checks see the home as a new walk
  // would.
  void forget_removed(const std::vector<fs::path>& removed);

 private:
  bool root_listed_ = false;
  std::vector<fs::path> dirs_;
  std::vector<fs::path> linked_;
  std::vector<std::optional<PerchEntry>> records_;  // one per directory, in the same order
};

}  // namespace vyn
