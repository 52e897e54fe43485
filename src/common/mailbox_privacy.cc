// Narrowing what vyn made in the mailbox to its owner.
#include "common/mailbox_privacy.h"

#include <system_error>

#include "common/db.h"
#include "common/perch_files.h"
#include "common/registry.h"
#include "platform/file_mode.h"
#include "platform/paths.h"

namespace vyn {

namespace fs = std::filesystem;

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
