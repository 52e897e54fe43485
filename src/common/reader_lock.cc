/*
 * Taking the lock leaves a one-line note, role name and pid, in the locked file; looking up the
 * holder asks the OS lock first and only then parses that note. The lock alone decides who holds
 * it, and the note merely puts a name to the holder. The writer in take_reader_lock and the parser
 * in reader_holder must therefore keep to one format.
 */
#include "common/reader_lock.h"

#include <charconv>
#include <string_view>

#include "common/perch_files.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// The longest note, "listen 4294967295" with its line feed, is 18 bytes.
constexpr std::size_t HOLDER_TEXT_LIMIT = 64;

fs::path lock_path(const fs::path& perch_dir) { return reader_lock_path(perch_dir); }

std::string_view role_name(ReaderRole role) {
  switch (role) {
    case ReaderRole::Listen: return "listen";
    case ReaderRole::Recv: return "recv";
    case ReaderRole::Ring: return "ring";
    case ReaderRole::Mcp: return "mcp";
    case ReaderRole::Hook: return "hook";
  }
  return "recv";
}

// Inverts role_name by trying each role; one missing from this list would make reader_holder
// return nothing.
std::optional<ReaderRole> role_named(std::string_view name) {
  for (ReaderRole role : {ReaderRole::Listen, ReaderRole::Recv, ReaderRole::Ring, ReaderRole::Mcp,
                          ReaderRole::Hook}) {
    if (role_name(role) == name) return role;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<platform::FileLock>> take_reader_lock(const fs::path& perch_dir,
                                                           ReaderRole role,
                                                           std::chrono::milliseconds wait) {
  const fs::path path = lock_path(perch_dir);
  auto lock = platform::FileLock::acquire(path, wait);
  if (!lock) {
    return std::unexpected(Error::io("cannot lock " + platform::path_text_lossy(path) + ": " +
                                     lock.error().message()));
  }
  if (*lock) {
    // Only a note for other readers: a holder they cannot name is still a holder.
    (void)(*lock)->write_content(std::string(role_name(role)) + " " +
                                 std::to_string(platform::current_pid()) + "\n");
  }
  // An empty optional passes through as success: the wait ran out, nothing failed.
  return std::move(*lock);
}

std::optional<ReaderHolder> reader_holder(const fs::path& perch_dir) {
  const fs::path path = lock_path(perch_dir);
  // The note outlives a holder that died, so its text counts only while the lock is held.
  if (!platform::FileLock::is_held(path)) return std::nullopt;
  auto text = platform::read_regular_file(path, HOLDER_TEXT_LIMIT);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto role = role_named(rest.substr(0, space));
  rest.remove_prefix(space + 1);
  std::uint32_t pid = 0;
  // Parsing stops at the line feed: "recv 1234\n" gives 1234. A pid past 32 bits sets `ec` and is
  // refused.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (!role || ec != std::errc() || pid == 0) return std::nullopt;
  return ReaderHolder{*role, pid};
}

std::string reader_lock_outlived(std::string_view id, std::uint32_t pid) {
  return std::string(id) + "'s reader lock is held by another process (the lock names pid " +
         std::to_string(pid) + ", which has exited)";
}

}  // namespace vyn
