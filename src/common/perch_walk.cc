// The walk over the mailbox root, and the tests for a perch that is a link.
#include "common/perch_walk.h"

#include <system_error>

#include "common/path_probe.h"
#include "common/perch_files.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace vyn {

namespace fs = std::filesystem;

bool is_linked_perch(const fs::path& perch_dir, const fs::path& root) {
  fs::path below = perch_dir.lexically_relative(root);
  if (below.empty() || *below.begin() == "..") return platform::is_link(perch_dir);
  fs::path at = root;
  for (const fs::path& part : below) {
    at /= part;
    if (platform::is_link(at)) return true;
  }
  return false;
}

std::string name_below_root(const fs::path& path, const fs::path& root) {
  std::string name;
  for (const fs::path& part : path.lexically_relative(root)) {
    // Appended in two steps: GCC 12 sees a false overlap (-Wrestrict) in "/" + text.
    if (!name.empty()) name += '/';
    name += platform::path_text_lossy(part);
  }
  return name;
}

Result<void> refuse_linked_perch(std::string_view id, const fs::path& perch_dir,
                                 const fs::path& root) {
  if (!is_linked_perch(perch_dir, root)) return {};
  return std::unexpected(Error::io("the perch of " + std::string(id) +
                                   " is a link, not a directory in the home: not followed"));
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

namespace {

// Appends the directories of `dirs` that are no links to `perches`, the others to `linked`.
void keep_unlinked(std::vector<fs::path>& dirs, std::vector<fs::path>& perches,
                   std::vector<fs::path>* linked) {
  for (fs::path& dir : dirs) {
    if (!platform::is_link(dir)) {
      perches.push_back(std::move(dir));
    } else if (linked) {
      linked->push_back(std::move(dir));
    }
  }
}

}  // namespace

std::optional<std::vector<fs::path>> perch_directories(const fs::path& root,
                                                       std::vector<fs::path>* linked) {
  auto top_level = child_directories(root);
  if (!top_level) return std::nullopt;
  std::vector<fs::path> perches;
  for (fs::path& dir : *top_level) {
    if (platform::is_link(dir)) {
      if (linked) linked->push_back(std::move(dir));
      continue;
    }
    const fs::path nested_dir = nested_folder(dir);
    perches.push_back(std::move(dir));
    if (platform::is_link(nested_dir)) {
      if (linked) linked->push_back(nested_dir);
      continue;
    }
    if (auto nested = child_directories(nested_dir)) keep_unlinked(*nested, perches, linked);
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
