// The files of a perch, the walk over the mailbox root, and the rule for a spool.
#include "common/perch_store.h"

#include <system_error>

#include "common/db.h"
#include "common/registry.h"
#include "common/vynery.h"
#include "platform/file_io.h"
#include "platform/file_mode.h"
#include "platform/paths.h"

namespace vyn {
namespace {

constexpr const char* NESTED = "nested";

}  // namespace

fs::path info_json_path(const fs::path& perch_dir) { return perch_dir / "info.json"; }
fs::path ready_path(const fs::path& perch_dir) { return perch_dir / "ready"; }
fs::path spool_path(const fs::path& perch_dir) { return perch_dir / "spool.db"; }
std::vector<fs::path> spool_file_names() { return {"spool.db", "spool.db-wal", "spool.db-shm"}; }
fs::path history_path(const fs::path& perch_dir) { return perch_dir / "history.db"; }
fs::path has_messages_path(const fs::path& perch_dir) { return perch_dir / ".has-messages"; }
fs::path listener_lock_path(const fs::path& perch_dir) { return perch_dir / "listener.lock"; }
fs::path reader_lock_path(const fs::path& perch_dir) { return perch_dir / "reader.lock"; }
fs::path waiter_lock_path(const fs::path& perch_dir) { return perch_dir / "waiter.lock"; }
fs::path ring_lock_path(const fs::path& perch_dir) { return perch_dir / "ring.lock"; }
fs::path nested_folder(const fs::path& perch_dir) { return perch_dir / NESTED; }

bool spool_is_absent(const fs::path& perch_dir) {
  std::error_code ec;
  if (fs::status(spool_path(perch_dir), ec).type() != fs::file_type::not_found) return false;
  // A WAL or index left beside it belongs to a spool; one that is no regular file (a FIFO)
  // makes every open of the spool fail, which must show rather than read as no spool.
  for (const char* companion : {"spool.db-wal", "spool.db-shm"}) {
    if (!platform::is_regular_or_absent(perch_dir / companion)) return false;
  }
  return true;
}

bool has_spool_file(const fs::path& perch_dir) {
  std::error_code ec;
  return fs::symlink_status(spool_path(perch_dir), ec).type() == fs::file_type::regular;
}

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

bool is_nested_dir(const fs::path& path) {
  return path.parent_path().filename() == fs::path(NESTED);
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

namespace {

bool is_real_dir(const fs::path& path) {
  return platform::entry_status(path).kind == platform::EntryKind::Directory;
}

// The real directories among the entries of `dir`; links to directories are left out.
std::vector<fs::path> real_child_directories(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_real_dir(it->path())) found.push_back(it->path());
  }
  return found;
}

// The perch and the perches in its `nested` folder, the folder with them; the directories
// go last, so that a walk cut short finds them still open next time.
void narrow_perch_tree(const fs::path& perch_dir) {
  const fs::path nested = nested_folder(perch_dir);
  if (is_real_dir(nested)) {
    for (const fs::path& dir : real_child_directories(nested)) narrow_perch(dir);
    (void)platform::narrow_to_owner(nested);
  }
  narrow_perch(perch_dir);
}

}  // namespace

void narrow_perch(const fs::path& perch_dir) {
  for (const fs::path& file :
       {info_json_path(perch_dir), ready_path(perch_dir), has_messages_path(perch_dir),
        perch_dir / "poison", listener_lock_path(perch_dir), reader_lock_path(perch_dir),
        waiter_lock_path(perch_dir), ring_lock_path(perch_dir)}) {
    (void)platform::narrow_to_owner(file);
  }
  narrow_store_files(spool_path(perch_dir));
  narrow_store_files(history_path(perch_dir));
  (void)platform::narrow_to_owner(perch_dir);
}

void narrow_mailbox(const Home& home) {
  for (const fs::path& dir : real_child_directories(home.vynery)) narrow_perch_tree(dir);
  narrow_store_files(registry_path(home.vynery));
  (void)platform::narrow_to_owner(session_cache_path(home));
  if (home.default_root) (void)platform::narrow_to_owner(home.root);
  (void)platform::narrow_to_owner(home.vynery);  // last: the sign that all of it is done
}

void keep_mailbox_private(const Home& home) {
  if (platform::entry_status(home.vynery).shared) narrow_mailbox(home);
}

}  // namespace vyn
