// The layout half of the suite home: the name tests and the filesystem helpers. The home itself is in home.cc; sync settings and the perch scan live in
// vynery_sync.cc and vynery_scan.cc.
#include <string>
#include <system_error>

#include "common/vynery.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace vyn {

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

bool is_nested_dir(const fs::path& path) {
  return path.parent_path().filename() == fs::path("nested");
}

namespace {

// The final component of `path` as text, when it sits in a `nested` folder.
std::optional<std::string> name_under_nested(const fs::path& path) {
  if (!is_nested_dir(path)) return std::nullopt;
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
  // A listing that fails part-way gives the directories read so far: readers show what they see.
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

// A folder that cannot be listed counts as empty.
bool has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace vyn
