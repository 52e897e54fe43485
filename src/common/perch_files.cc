// The files of a perch, the rule for a spool, and the tests of the `nested` folder.
#include "common/perch_files.h"

#include <system_error>

#include "common/vynery.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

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
fs::path status_path(const fs::path& perch_dir) { return perch_dir / "status.txt"; }
fs::path host_path(const fs::path& perch_dir) { return perch_dir / "host.txt"; }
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

}  // namespace vyn
