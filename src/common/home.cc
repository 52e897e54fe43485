#include "common/home.h"

#include <array>
#include <string>
#include <system_error>

#include "common/mailbox_privacy.h"
#include "common/path_probe.h"
#include "common/perch_path.h"
#include "common/vynery.h"
#include "platform/env.h"
#include "platform/file_mode.h"
#include "platform/paths.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// Creates `path` with its parents unless something (of any kind) is already there. A
// directory made at the same moment by another process counts as success.
void ensure_dir(const fs::path& path, const char* failure_message) {
  if (path_exists(path)) return;
  std::error_code ec = platform::create_private_directories(path);
  std::error_code ignored;
  if (ec && !fs::is_directory(path, ignored)) {
    throw LayoutError(std::string(failure_message) + ": " + ec.message(),
                      platform::path_text_lossy(path));
  }
}

// `dir` under the home, ensured. A directory that is already there needs no look at the home
// above it (it exists too), which spares the common case one metadata read.
const fs::path& ensure_in_home(const Home& home, const fs::path& dir, const char* failure) {
  if (path_exists(dir)) return dir;
  ensure_dir(home.root, home.root_failure);
  ensure_dir(dir, failure);
  return dir;
}

}  // namespace

fs::path default_home() {
  if (auto base = platform::get_env_non_empty("LOCALAPPDATA"))
    return platform::path_from_utf8(*base) / "dwy";
  if (auto profile = platform::get_env("USERPROFILE")) {
    // An empty value is used as it is, giving the relative path AppData/Local/dwy.
    return platform::path_from_utf8(*profile) / "AppData" / "Local" / "dwy";
  }
  if (auto data = platform::user_data_dir()) return *data / "dwy";
  throw LayoutError(platform::no_home_base_message());
}

Home Home::at(fs::path root) {
  Home home;
  home.vynery = root / "vynery";
  home.status = root / "status";
  home.tracked = root / "vethras" / "tracked";
  home.settings = root / "settings.json";
  home.root = std::move(root);
  return home;
}

std::optional<std::string> named_home() { return platform::get_env_non_empty("DWY_HOME"); }

Home Home::locate() {
  if (auto explicit_home = named_home()) {
    Home home = at(platform::path_from_utf8(*explicit_home));
    home.root_failure = "Failed to create DWY_HOME directory";
    return home;
  }
  Home home = at(default_home());
  home.default_root = true;
  return home;
}

const fs::path& ensure_root(const Home& home) {
  ensure_dir(home.root, home.root_failure);
  return home.root;
}

const fs::path& ensure_vynery(const Home& home) {
  ensure_in_home(home, home.vynery, "Failed to create vynery directory");
  keep_mailbox_private(home);
  return home.vynery;
}

const fs::path& ensure_status(const Home& home) {
  return ensure_in_home(home, home.status, "Failed to create status directory");
}

const fs::path& ensure_tracked(const Home& home) {
  return ensure_in_home(home, home.tracked, "Failed to create vethra directory");
}

std::span<const char* const> layout_dirs() {
  static constexpr std::array<const char*, 5> DIRS = {"vynery", "vethras/tracked", "pulses",
                                                      "status", "logs_latest"};
  return DIRS;
}

void ensure_layout(const Home& home) {
  ensure_root(home);
  for (const char* dir : layout_dirs()) {
    ensure_in_home(home, home.root / fs::path(dir), "Failed to create layout directory");
  }
  keep_mailbox_private(home);
}

std::optional<fs::path> wrapper_pid_path(const Home& home, std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  return home.status / platform::path_from_utf8(".vethra-wrapper-" + std::string(id) + ".pid");
}

std::optional<fs::path> tracked_agent_info_path(const Home& home, std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  return home.tracked / "agents" / platform::path_from_utf8(id) / "info.json";
}

fs::path seed_dir(const Home& home) { return home.tracked / "seed"; }

fs::path session_cache_path(const Home& home) { return home.vynery / ".session-cache"; }

}  // namespace vyn
