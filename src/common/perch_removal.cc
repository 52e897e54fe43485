// Removing perch directories without losing messages or reaching outside the mailbox root.
#include "common/perch_removal.h"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/perch_files.h"
#include "common/spool.h"
#include "common/vynery.h"
#include "platform/directory.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

// The directories from the root down to the perch, when the perch sits at <id> or
// <id>/nested/<id> below the root; nothing for any other place.
std::optional<std::vector<fs::path>> steps_below_root(const fs::path& perch_dir,
                                                      const fs::path& root) {
  std::vector<fs::path> parts;
  for (const fs::path& part : perch_dir.lexically_relative(root)) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(part);
  }
  bool flat = parts.size() == 1;
  bool nested = parts.size() == 3 && is_nested_dir(perch_dir);
  if (!flat && !nested) return std::nullopt;
  std::vector<fs::path> steps;
  fs::path dir = root;
  for (const fs::path& part : parts) steps.push_back(dir /= part);
  return steps;
}

bool is_perch_in_place(const fs::path& perch_dir, const fs::path& root) {
  auto steps = steps_below_root(perch_dir, root);
  if (!steps) return false;
  for (const fs::path& step : *steps) {
    if (!platform::is_real_directory(step)) return false;
  }
  return true;
}

// The perch and the perches in its own `nested` folder, which its removal would take along.
std::vector<fs::path> perches_within(const fs::path& perch_dir) {
  std::vector<fs::path> perches{perch_dir};
  const fs::path nested = nested_folder(perch_dir);
  if (!platform::is_real_directory(nested)) return perches;
  std::error_code ec;
  fs::directory_iterator it(nested, ec);
  // Known gap: a listing that fails part-way is taken as complete, so a nested perch after the
  // failure goes uncounted and its spool could be removed with the tree.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (platform::is_real_directory(it->path())) perches.push_back(it->path());
  }
  return perches;
}

// Pending messages in all those spools; nothing when one of them cannot be counted.
std::optional<std::int64_t> pending_within(const fs::path& perch_dir) {
  std::int64_t total = 0;
  for (const fs::path& perch : perches_within(perch_dir)) {
    if (!has_spool_file(perch)) continue;
    auto pending = pending_count_if_present(perch);
    if (!pending) return std::nullopt;
    total += *pending;
  }
  return total;
}

}  // namespace

PerchRemovalResult removal_verdict(const fs::path& perch_dir, const fs::path& root) {
  if (!is_perch_in_place(perch_dir, root)) return {PerchRemoval::NotAPerch};
  auto pending = pending_within(perch_dir);
  if (!pending) return {PerchRemoval::SpoolUnreadable};
  if (*pending > 0) return {PerchRemoval::HoldsMessages, *pending};
  return {PerchRemoval::Removed};
}

namespace {

// Only a missing spool.db is made (to be closed); anything else that is not a regular file
// holds no messages and no sender can write to it.
bool is_absent(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

constexpr int MOVE_ATTEMPTS = 20;
constexpr std::chrono::milliseconds MOVE_PAUSE{50};

// Where a perch is moved before its tree is deleted: beside it, under a name no sender uses.
fs::path tombstone_for(const fs::path& perch_dir) {
  return perch_dir.parent_path() / ("." + platform::path_text_lossy(perch_dir.filename()) +
                                    ".removing-" + std::to_string(platform::current_pid()));
}

void reopen_all(const std::vector<fs::path>& perches) {
  for (const fs::path& perch : perches) (void)reopen_spool(perch);
}

// Holds the spools of `perches` (each under its write lock) and counts their pending
// messages; when there are none, closes them all. Senders cannot slip a message in between
// the count and the closing: theirs is either counted or refused. The spools that were
// missing are made only once the others hold nothing, so a perch that stays gains none.
// With `own_pending_kept`, the messages of the first perch (the one removed; the others are
// nested in it) do not keep it: the caller moves them elsewhere once the spools are closed.
PerchRemovalResult close_spools(const std::vector<fs::path>& perches,
                                bool own_pending_kept = false) {
  std::vector<SpoolHold> held;
  std::vector<fs::path> missing;
  std::int64_t pending = 0;
  for (const fs::path& perch : perches) {
    if (is_absent(spool_path(perch))) {
      missing.push_back(perch);
      continue;
    }
    if (!has_spool_file(perch)) continue;
    auto hold = SpoolHold::take(perch);
    if (!hold) return {PerchRemoval::SpoolUnreadable};
    if (!(own_pending_kept && perch == perches.front())) pending += hold->pending();
    held.push_back(std::move(*hold));
  }
  if (pending > 0) return {PerchRemoval::HoldsMessages, pending};
  for (const fs::path& perch : missing) {
    auto hold = SpoolHold::take(perch);
    if (!hold) return {PerchRemoval::SpoolUnreadable};
    // A sender may have made the spool, and stored a message, since it was found missing.
    pending += hold->pending();
    held.push_back(std::move(*hold));
  }
  if (pending > 0) return {PerchRemoval::HoldsMessages, pending};
  for (auto& hold : held) {
    if (!hold.close()) {
      reopen_all(perches);
      return {PerchRemoval::Failed};
    }
  }
  return {PerchRemoval::Removed};
}

}  // namespace

PerchRemovalResult remove_perch_dir(const fs::path& perch_dir, const fs::path& root) {
  return remove_perch_dir_after(perch_dir, root, nullptr);
}

PerchRemovalResult remove_perch_dir_after(const fs::path& perch_dir, const fs::path& root,
                                          const std::function<bool()>& keep_messages) {
  if (!is_perch_in_place(perch_dir, root)) return {PerchRemoval::NotAPerch};
  const std::vector<fs::path> perches = perches_within(perch_dir);
  PerchRemovalResult closed = close_spools(perches, keep_messages != nullptr);
  if (closed.outcome != PerchRemoval::Removed) return closed;
  if (keep_messages && !keep_messages()) {
    reopen_all(perches);
    return {PerchRemoval::Failed};
  }
  // Moved away first, in one step: a sender that comes later finds no perch at the path,
  // rather than a half-deleted one where it could make a new spool.
  const fs::path tombstone = tombstone_for(perch_dir);
  std::error_code ec;
  // Windows cannot move a directory while a file in it is open: a sender that opened the spool
  // just before it was closed lets go of it within moments.
  for (int attempt = 0; attempt < MOVE_ATTEMPTS; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(MOVE_PAUSE);
    fs::rename(perch_dir, tombstone, ec);
    if (!ec) break;
  }
  if (ec) {
    reopen_all(perches);
    return {PerchRemoval::Failed};
  }
  // Deleting waits in the same way for a sender that still holds a file of the moved perch.
  std::error_code removed = platform::remove_tree(tombstone);
  for (int attempt = 1; removed && attempt < MOVE_ATTEMPTS; ++attempt) {
    std::this_thread::sleep_for(MOVE_PAUSE);
    removed = platform::remove_tree(tombstone);
  }
  if (removed) return {PerchRemoval::Failed};
  return {PerchRemoval::Removed};
}

namespace {

// A marker left behind is for the next stop or the doctor's stale check: clearing goes on.
void remove_marker(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

void clear_perch_markers(const fs::path& perch_dir) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    remove_marker(perch_dir / marker);
  }
  std::error_code ec;
  fs::directory_iterator it(perch_dir / "inbox", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An inbox listing that fails part-way leaves the rest of the files for a later clean-up.
    if (ec) break;
    // A name such as ".msg" has no extension at all, so it does not match.
    auto extension = platform::path_text(it->path().extension());
    if (!extension || *extension != ".msg") continue;
    // An entry of unknown type is removed as a file; fs::remove never takes a non-empty folder.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) remove_marker(it->path());
  }
}

}  // namespace vyn
