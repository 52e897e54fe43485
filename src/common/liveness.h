// Liveness: whether the agent behind a perch is running.
//
// vyn asks this for four purposes, and each has its own rule, because each must err on a
// different side. They sit here side by side so that a change to one is made knowing the
// others:
//
//   accepts_messages   send: is the target listening now? `ready` decides; the record can
//                      only take that back. A record that names no readable pid is taken at
//                      its word, and a worker whose own pid has ended still counts while its
//                      parent runs (the parent drains its spool). Erring towards "live" only
//                      changes the reported status, never where the message goes.
//   shown_online       list: the same as send, and the perch must hold its record, so that a
//                      `ready` left behind in an empty directory is not shown as an agent.
//   perch_is_live      the scan and the doctor's checks: `ready`, a readable record, and its
//                      pid alive (a pid written as text counts as alive, since it cannot be
//                      probed). No parent: a perch is judged by its own process.
//   has_live_owner     the doctor's stale-perch repair, which deletes what it finds dead: any
//                      process that may still use the directory (its pid, its parent's, or
//                      the wrapper guarding it) keeps it, with or without `ready`. Errs
//                      towards "alive", since a wrong "dead" loses an agent's perch.
//
// A registry row is a fifth question: does the listener it names still run? A pid alone
// cannot tell (a crashed listener's pid may be reused by anything), so a row counts as live
// only while its perch's listener lock is held (vyn's own listener holds it for its whole
// life, and the system drops it when the process dies), or while the row's process owns the
// socket listening at the row's address (any listener); where the system does not say who
// owns a socket (Wine), while the row's process is still running (platform::pid_running: a
// process that has ended but is still held open does not count). listen, ring and the doctor
// ask it.
//
// Every rule that takes a path reads the perch's files afresh; nothing is cached. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/home.h"
#include "common/types.h"

namespace vyn {

struct AgentRow;

bool accepts_messages(const std::filesystem::path& perch_dir);
// The same rule, judged on what was read of the perch already: whether its `ready` exists,
// and its record as one read gave it.
bool accepts_messages(bool ready, const PerchRecordRead& record);
bool shown_online(const std::filesystem::path& perch_dir);
bool perch_is_live(const std::filesystem::path& perch_dir);
// Looks the wrapper up in `home`'s status directory, ensuring that directory first (as every
// wrapper lookup does), but only once the directory's own processes are found dead.
bool has_live_owner(const Home& home, const std::filesystem::path& perch_dir);

// The flat perch of `id` (<vynery>/<id>) by perch_is_live; false for an invalid id.
bool flat_perch_is_live(const Home& home, std::string_view id);

// Whether the listener a registry row names runs now (see above).
bool registry_row_is_live(const Home& home, const AgentRow& row);

// The pid written into the perch's listener lock while some process holds the lock (0 when
// it names none); nothing when nobody holds it.
std::optional<std::uint32_t> listener_lock_holder(const std::filesystem::path& perch_dir);

// Whether `pid`, read from the lock file at `lock` (the listener lock or the reader lock),
// names the process that wrote it there: one still running, and not started after the file
// was last written (a later process got the pid of one that ended). False for a lock that
// outlived the process that took it, kept by one that got its handle or by a holder still
// ending.
bool names_lock_writer(const std::filesystem::path& lock, std::uint32_t pid);

// The pid of a process other than this one that listens as `id` now: the holder of the
// perch's listener lock (as its lock file names it; 0 when it names none), else the process
// of `id`'s registry row when that row is live. Creates nothing.
std::optional<std::uint32_t> other_live_listener(const Home& home, std::string_view id);

// The agent whose wrapper guards a perch directory: a vethra's host (its name without
// "-vethra"), else the host of a directory in a `nested` folder (when its name is valid
// Unicode), else the directory's own name. The name is read with invalid parts replaced.
std::string guarding_id(const std::filesystem::path& perch_dir);
// The wrapper guarding `perch_dir` is alive; ensures `home`'s status directory first.
bool guarded_by_live_wrapper(const Home& home, const std::filesystem::path& perch_dir);

// Reads a wrapper pid file's text: trimmed, optional '+', decimal, unsigned 32-bit.
std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text);
// The wrapper of `id` has a pid file naming a running process. Creates nothing.
bool wrapper_alive(const Home& home, std::string_view id);

}  // namespace vyn
