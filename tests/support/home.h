// Test fixtures: a temporary suite home and small builders for what lies in it.
//
// TempHome makes a fresh directory, which tests hand the library as `layout()`, and removes it
// afterwards; only for a test that starts a process does it also point DWY_HOME at it (and
// restore the previous value). Builders write files the way the agent side would.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/home.h"
#include "platform/child_process.h"

namespace vyn::test {

// A fresh, empty directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for a scope, restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Asks a TempHome to also point DWY_HOME at itself for its lifetime: only for tests of what
// reads the environment (the operations' entry points, the tool run as a child process).
struct SetDwyHome {};
inline constexpr SetDwyHome set_dwy_home{};

// A fresh home in a temporary directory. The library's calls take it as `layout()`; DWY_HOME
// is left alone unless asked for, and the test entry points it at a path that cannot be
// created, so a call that reads the environment by mistake fails instead of reaching the
// user's real home.
class TempHome {
 public:
  TempHome() = default;
  explicit TempHome(SetDwyHome) { env_.emplace("DWY_HOME", dir_.path().string()); }
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path vynery() const { return home() / "vynery"; }
  // The home as the library's value, for the calls that take one.
  Home layout() const { return Home::at(home()); }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> env_;
};

// Writes `contents` to `path`, creating its parent directories.
void write_file(const std::filesystem::path& path, std::string_view contents);

// A valid info.json text with the given state word and pid JSON (e.g. "1234", "\"n/a\"").
std::string info_json(std::string_view vyn_id, std::string_view state = "listener",
                      std::string_view pid_json = "1234",
                      std::optional<std::string_view> parent_pid_json = std::nullopt);

// Creates a perch directory `dir` with an optional info.json and an optional ready marker.
void make_perch(const std::filesystem::path& dir, std::optional<std::string_view> info,
                bool ready = false);

// A pid that is certainly not running: a child that was started and reaped.
std::uint32_t dead_pid();

// Starts the test child sleeping `seconds` and returns once its program runs. Under Wine a
// process terminated while it is still starting up can survive the kill, so tests that
// terminate a child wait for it this way.
platform::Child start_sleeper(int seconds = 30);

// Waits up to 5 s for `pid` to stop counting as alive; false if it never did. For checks
// that a process is gone, since under Wine an ended process lingers briefly.
bool wait_until_dead(std::uint32_t pid);

// True on Windows when git cannot be run (as under Wine): tests that need a real git skip.
bool no_git_on_windows();

// Writes `<home>/settings.json` holding `sync_json` as its "sync" member.
void write_sync_settings(const std::filesystem::path& home, std::string_view sync_json);

// Adds `count` messages to the spool of the perch at `perch_dir` (creating it), with bodies
// of ASCII text whose lengths add up to `total_length` characters.
void fill_spool(const std::filesystem::path& perch_dir, std::uint64_t count,
                std::uint64_t total_length);

// Cuts the SQLite database `file` back to its first `bytes`, as damage on disk would: what its
// WAL holds is first moved into the file and the WAL files are removed, so the cut reaches
// the data. Throws when the database cannot be opened.
void cut_database(const std::filesystem::path& file, std::uintmax_t bytes);

// Runs git with a fixed test identity; throws when it cannot start or exits nonzero.
// Returns its standard output.
std::string git(const std::vector<std::string>& args);

// A bare seed repository at `seed` whose branch main holds one (empty) commit.
void make_seed(const std::filesystem::path& seed);

// Adds a worktree of `seed` at `dir` on a new branch `branch` made from main.
void add_worktree(const std::filesystem::path& seed, const std::filesystem::path& dir,
                  std::string_view branch);

// Makes `count` empty commits in the worktree `dir`.
void commit_in(const std::filesystem::path& dir, int count);

// Writes the wrapper pid file of agent `id` (`<home>/status/.vethra-wrapper-<id>.pid`)
// holding `text`; returns its path.
std::filesystem::path write_wrapper_pid(const std::filesystem::path& home, std::string_view id,
                                        std::string_view text);

// Sets the modification time of `path` to `seconds_ago` seconds before now (negative: in
// the future), so age-dependent cases need no sleeping.
void set_mtime(const std::filesystem::path& path, long long seconds_ago);

// Writes a row of the agent registry `<vynery>/.registry` the way a listener would (creating
// the file and its table when missing). `pid` is bound as given, an integer or a text; the
// column's INTEGER affinity still turns a numeric text into a number.
void add_registry_row(const std::filesystem::path& vynery, std::string_view id,
                      std::string_view address, const std::variant<std::int64_t, std::string>& pid);

// Polls `condition` every 10 ms until it holds; false once `limit` passed. The limit only
// keeps a broken test from hanging.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace vyn::test
