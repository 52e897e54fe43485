// The suite home as a value: where each part of the layout lies.
//
// An operation locates the home once, at its start, from the environment (DWY_HOME, else
// <LOCALAPPDATA>/dwy, else <USERPROFILE>/AppData/Local/dwy, and on POSIX builds the user's
// XDG data directory), and passes the value down; nothing is kept between operations.
// Locating creates nothing. The ensure_* functions create one directory of the layout (and
// the home above it) when it is missing, and throw LayoutError, the one fatal failure, when
// that fails. A Home is a plain value: cheap to copy, any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/layout_error.h"

namespace vyn {

struct Home {
  std::filesystem::path root;      // the suite home
  std::filesystem::path vynery;    // the mailbox root: one directory per perch
  std::filesystem::path status;    // wrapper pid files
  std::filesystem::path tracked;   // vethras/tracked: agent records and the seed repository
  std::filesystem::path settings;  // settings.json
  // The message of the LayoutError for a root that cannot be created.
  const char* root_failure = "Failed to create dwy home directory";
  // True for the default home (<base>/dwy), the suite's own folder; a root that DWY_HOME
  // names is the user's choice, and vyn leaves its mode as it found it.
  bool default_root = false;

  // The home this environment selects; LayoutError when no base for the default home is set.
  static Home locate();
  // The home rooted at `root`, as DWY_HOME=root would select it.
  static Home at(std::filesystem::path root);
};

// The default home without DWY_HOME; LayoutError when no base for it is set.
std::filesystem::path default_home();

// The home the user named: DWY_HOME as written, when it is set, not empty and valid Unicode
// (what Home::locate takes); nothing otherwise.
std::optional<std::string> named_home();

// Each directory, created with the home above it when missing; LayoutError when it cannot be.
// Every directory made is accessible to its owner only. Ensuring the mailbox root (vynery,
// and ensure_layout) also narrows a mailbox that an earlier version left open to others
// (keep_mailbox_private in mailbox_privacy.h).
const std::filesystem::path& ensure_root(const Home& home);
const std::filesystem::path& ensure_vynery(const Home& home);
const std::filesystem::path& ensure_status(const Home& home);
const std::filesystem::path& ensure_tracked(const Home& home);

// The directories of the home's layout that the agent side makes, relative to the root, in
// the order the doctor's layout check names them: vynery, vethras/tracked, pulses, status,
// logs_latest.
std::span<const char* const> layout_dirs();
// Every directory of layout_dirs(), with the home, created when missing, as an agent does
// when it first claims a perch; LayoutError when one cannot be.
void ensure_layout(const Home& home);

// <status>/.vethra-wrapper-<id>.pid, or nothing for an invalid id.
std::optional<std::filesystem::path> wrapper_pid_path(const Home& home, std::string_view id);
// <tracked>/agents/<id>/info.json, or nothing for an invalid id.
std::optional<std::filesystem::path> tracked_agent_info_path(const Home& home, std::string_view id);
// <tracked>/seed, the seed repository.
std::filesystem::path seed_dir(const Home& home);
// <vynery>/.session-cache, the agent side's session entries.
std::filesystem::path session_cache_path(const Home& home);

}  // namespace vyn
