// Test fixtures: a temporary suite home and small builders for what lies in it.
//
// TempHome makes a fresh directory, points DWY_HOME at it for its lifetime and restores the
// previous value (and removes the directory) afterwards. Builders write files the way the
// agent side would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vyn::test {

namespace fs = std::filesystem;

// A fresh, empty directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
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

class TempHome {
 public:
  TempHome();
  const fs::path& home() const { return dir_.path(); }
  fs::path vynery() const { return home() / "vynery"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Writes `contents` to `path`, creating its parent directories.
void write_file(const fs::path& path, std::string_view contents);

// A valid info.json text with the given state word and pid JSON (e.g. "1234", "\"n/a\"").
std::string info_json(std::string_view vyn_id, std::string_view state = "listener",
                      std::string_view pid_json = "1234",
                      std::optional<std::string_view> parent_pid_json = std::nullopt);

// Creates a perch directory `dir` with an optional info.json and an optional ready marker.
void make_perch(const fs::path& dir, std::optional<std::string_view> info,
                bool ready = false);

// A pid that is certainly not running: a child that was started and reaped.
std::uint32_t dead_pid();

// Writes a row of the agent registry `<vynery>/.registry` the way a listener would (creating
// the file and its table when missing). `pid` is bound as given, an integer or a text; the
// column's INTEGER affinity still turns a numeric text into a number.
void add_registry_row(const fs::path& vynery, std::string_view id, std::string_view address,
                      const std::variant<std::int64_t, std::string>& pid);

}  // namespace vyn::test
