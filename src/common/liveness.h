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
// Every rule reads the perch's files afresh; nothing is cached. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/home.h"

namespace vyn {

bool accepts_messages(const std::filesystem::path& perch_dir);
bool shown_online(const std::filesystem::path& perch_dir);
bool perch_is_live(const std::filesystem::path& perch_dir);
// `guarding_id` names the wrapper whose pid file guards the directory.
bool has_live_owner(const Home& home, const std::filesystem::path& perch_dir,
                    std::string_view guarding_id);

// The flat perch of `id` in the located home, by perch_is_live.
bool flat_perch_is_live(std::string_view id);

// Reads a wrapper pid file's text: trimmed, optional '+', decimal, unsigned 32-bit.
std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text);
// The wrapper of `id` has a pid file naming a running process.
bool wrapper_alive(const Home& home, std::string_view id);
bool wrapper_alive(std::string_view id);

}  // namespace vyn
