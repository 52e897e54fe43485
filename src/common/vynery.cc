// The layout half of the suite home: where the home is, the path builders and the name
// tests. Sync settings and the perch scan live in vynery_sync.cc and vynery_scan.cc.
#include <string>
#include <system_error>

#include "common/vynery.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace vyn {
namespace {

// A non-empty value of the variable, or nothing.
std::optional<std::string> non_empty_env(const char* name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Creates `path` with its parents unless something (of any kind) is already there. A
// directory made at the same moment by another process counts as success.
void ensure_dir(const fs::path& path, const char* failure_message) {
  if (vyn::path_exists(path)) return;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec && !vyn::is_directory(path)) {
    throw LayoutError(std::string(failure_message) + ": " + ec.message());
  }
}

fs::path component(std::string_view id) { return platform::path_from_utf8(id); }

}  // namespace

bool is_valid_perch_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("\\/:") == std::string_view::npos;
}

fs::path default_home() {
  if (auto base = non_empty_env("LOCALAPPDATA")) return platform::path_from_utf8(*base) / "dwy";
  if (auto profile = platform::get_env("USERPROFILE")) {
    // An empty value is used as it is, giving the relative path AppData/Local/dwy.
    return platform::path_from_utf8(*profile) / "AppData" / "Local" / "dwy";
  }
  if (auto data = platform::user_data_dir()) return *data / "dwy";
  throw LayoutError(
      "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable USERPROFILE "
      "not found or not valid Unicode");
}

namespace {

struct HomeLocation {
  fs::path path;
  const char* failure_message;  // for a home that cannot be created
};

HomeLocation home_location() {
  if (auto explicit_home = non_empty_env("DWY_HOME")) {
    return {platform::path_from_utf8(*explicit_home), "Failed to create DWY_HOME directory"};
  }
  return {default_home(), "Failed to create dwy home directory"};
}

// `relative` under the home, ensured. A directory that is already there needs no look at the
// home above it (it exists too), which spares the common case one metadata read.
fs::path ensured_in_home(const fs::path& relative, const char* failure_message) {
  HomeLocation home = home_location();
  fs::path dir = home.path / relative;
  if (vyn::path_exists(dir)) return dir;
  ensure_dir(home.path, home.failure_message);
  ensure_dir(dir, failure_message);
  return dir;
}

}  // namespace

fs::path home_path() { return home_location().path; }

fs::path dwy_home() {
  HomeLocation home = home_location();
  ensure_dir(home.path, home.failure_message);
  return home.path;
}

fs::path vynery_dir() { return ensured_in_home("vynery", "Failed to create vynery directory"); }

fs::path tracked_dir() {
  return ensured_in_home(fs::path("vethras") / "tracked", "Failed to create vethra directory");
}

fs::path status_dir() { return ensured_in_home("status", "Failed to create status directory"); }

fs::path settings_path() { return dwy_home() / "settings.json"; }

fs::path seed_dir() { return tracked_dir() / "seed"; }

fs::path session_cache_path() { return vynery_dir() / ".session-cache"; }

std::optional<fs::path> tracked_agent_info_path(std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  return tracked_dir() / "agents" / component(id) / "info.json";
}

std::optional<fs::path> flat_perch_dir(std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  return vynery_dir() / component(id);
}

std::optional<fs::path> nested_perch_dir(std::string_view parent, std::string_view id) {
  if (!is_valid_perch_id(parent) || !is_valid_perch_id(id)) return std::nullopt;
  return vynery_dir() / component(parent) / "nested" / component(id);
}

std::optional<fs::path> flat_info_json_path(std::string_view id) {
  auto dir = flat_perch_dir(id);
  if (!dir) return std::nullopt;
  return info_json_path(*dir);
}

std::optional<fs::path> wrapper_pid_path(std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  return status_dir() / component(".vethra-wrapper-" + std::string(id) + ".pid");
}

fs::path ready_path(const fs::path& perch_dir) { return perch_dir / "ready"; }

bool is_worker_id(std::string_view id) {
  std::size_t marker = id.rfind("-w");
  if (marker == std::string_view::npos || marker == 0) return false;
  std::string_view digits = id.substr(marker + 2);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// The final component of `path` as text, when its parent's final component is "nested".
std::optional<std::string> name_under_nested(const fs::path& path) {
  if (platform::path_text(path.parent_path().filename()) != "nested") return std::nullopt;
  return platform::path_text(path.filename());
}

}  // namespace

bool is_nested_vethra_dir(const fs::path& path) {
  auto name = name_under_nested(path);
  return name && name->ends_with("-vethra");
}

bool is_nested_worker_dir(const fs::path& path) {
  auto name = name_under_nested(path);
  return name && is_worker_id(*name);
}

bool path_exists(const fs::path& path) {
  // Metadata follows links: a link whose target is gone is nothing.
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool is_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<std::vector<fs::path>> child_directories(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> found;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (vyn::is_directory(it->path())) found.push_back(it->path());
  }
  return found;
}

std::optional<std::vector<fs::path>> perch_directories(const fs::path& root) {
  auto top_level = child_directories(root);
  if (!top_level) return std::nullopt;
  std::vector<fs::path> perches;
  for (fs::path& dir : *top_level) {
    auto nested = child_directories(dir / "nested");
    perches.push_back(std::move(dir));
    if (nested) perches.insert(perches.end(), nested->begin(), nested->end());
  }
  return perches;
}

bool has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace vyn
