// The files of a perch: the one place that spells their names, the rule for whether a perch
// has a spool, and the tests of the `nested` folder a vethra's or a worker's perch lives in.
// Other modules reach the files of a perch only through these. Nothing here creates anything.
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <vector>

namespace vyn {

// The files of a perch, by name: the only place that spells them.
std::filesystem::path info_json_path(const std::filesystem::path& perch_dir);  // "info.json"
std::filesystem::path ready_path(const std::filesystem::path& perch_dir);      // "ready"
std::filesystem::path spool_path(const std::filesystem::path& perch_dir);      // "spool.db"
// The names of the spool's files: "spool.db", its WAL "spool.db-wal" and the WAL's index
// "spool.db-shm". Every connection that opens the spool resizes the index, and an append's
// writes to the WAL come before its commit can be seen; the `.has-messages` marker, written
// after each append has committed, is what says a message came.
std::vector<std::filesystem::path> spool_file_names();
std::filesystem::path history_path(const std::filesystem::path& perch_dir);       // "history.db"
std::filesystem::path has_messages_path(const std::filesystem::path& perch_dir);  // ".has-messages"
// "listener.lock": the file vyn's listener holds locked for its whole life; it holds the
// listener's pid.
std::filesystem::path listener_lock_path(const std::filesystem::path& perch_dir);
// The file a reader holds locked while it shows the perch's messages (reader_lock.h).
std::filesystem::path reader_lock_path(const std::filesystem::path& perch_dir);  // "reader.lock"
// The file an idle hook holds locked while it waits for the agent's next message.
std::filesystem::path waiter_lock_path(const std::filesystem::path& perch_dir);  // "waiter.lock"
// The file a ring holds locked while it waits for its answer; it holds the id it rang.
std::filesystem::path ring_lock_path(const std::filesystem::path& perch_dir);  // "ring.lock"
// The agent's own one-line status ("working on the parser"), which `vyn status` sets and the
// lists show. Beside the record, whose format is the agent side's.
std::filesystem::path status_path(const std::filesystem::path& perch_dir);  // "status.txt"
// The coding-agent host ("claude", "codex", "gemini") whose session-start hook last claimed
// the perch, so that the host's next session of the same project can claim it again.
std::filesystem::path host_path(const std::filesystem::path& perch_dir);  // "host.txt"
// The folder of the perches nested in this one: a vethra's and its workers'.
std::filesystem::path nested_folder(const std::filesystem::path& perch_dir);  // "nested"

// ---- Whether a perch has a spool ----

// True only when the file system reports nothing at spool.db: a perch without a spool holds
// no messages, and none is created to find out. A spool.db whose metadata cannot be read is
// not absent, so that opening it reports the failure rather than reading it as empty; nor is
// one whose `-wal` or `-shm` beside it is there but no regular file.
bool spool_is_absent(const std::filesystem::path& perch_dir);
// True when spool.db is a regular file, not followed through a link: the only spool a
// removal counts and closes. Anything else there (a link, a directory) holds none of this
// perch's messages, and opening it could block or reach outside the perch; one whose type
// cannot be read counts as none, since what hides it also keeps the perch from being deleted.
bool has_spool_file(const std::filesystem::path& perch_dir);

// ---- The `nested` folder ----

// True when the directory sits in a `nested` folder (its parent is named exactly "nested"):
// where a vethra's or a worker's perch lives, under its parent's perch.
bool is_nested_dir(const std::filesystem::path& path);
bool is_nested_vethra_dir(const std::filesystem::path& path);
bool is_nested_worker_dir(const std::filesystem::path& path);

}  // namespace vyn
