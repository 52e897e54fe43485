#include <cstdlib>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace vyn::platform {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void set_env(const char* name, const std::optional<std::string>& value) {
  // Only tests and benchmarks set variables; one that cannot be set (no memory) keeps its value.
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// POSIX systems have no LOCALAPPDATA; the XDG data directory takes its place. A relative
// XDG_DATA_HOME is ignored, as the XDG rules require.
std::optional<std::filesystem::path> user_data_dir() {
  if (auto xdg = get_env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return path_from_utf8(*xdg);
  }
  if (auto home = get_env("HOME"); home && !home->empty()) {
    return path_from_utf8(*home) / ".local" / "share";
  }
  return std::nullopt;
}

std::string no_home_base_message() {
  return "DWY_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set: environment "
         "variable HOME not found or not valid Unicode";
}

std::optional<std::filesystem::path> user_home_dir() {
  auto home = get_env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return path_from_utf8(*home);
}

std::string no_user_home_message() { return "HOME is not set"; }

}  // namespace vyn::platform
