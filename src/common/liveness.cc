/*
 * Judges whether the processes behind a perch still run, from its marker and record, its listener
 * lock, its registry row and the pid file of the wrapper guarding it. The rules for a directory
 * read its files and probe the pids found there. The rule for a registry row tries the lock first
 * and the owner of the listening socket second, and the search for another listener goes through
 * the same two sources in that order.
 */
#include "common/liveness.h"

#include <variant>

#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/record_file.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/peer.h"
#include "platform/process.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// A pid that is absent is skipped, so a record with neither pid gives false. accepts_messages
// therefore settles the case of a missing pid before it calls this.
bool recorded_or_parent_alive(const PerchRecordRead& record) {
  if (record.pid && pid_alive(*record.pid)) return true;
  return record.parent_pid && pid_alive(*record.parent_pid);
}

// Clock granularity of file times and process start times: a lock written up to this much
// before its writer seemingly started is still that writer's.
constexpr std::chrono::seconds LOCK_TIME_SLACK{2};

// The pid a listener lock's holder wrote into it.
std::optional<std::uint32_t> lock_holder_pid(const fs::path& lock) {
  auto text = platform::read_regular_file(lock, MAX_RECORD_BYTES);
  if (!text) return std::nullopt;
  auto pid = parse_wrapper_pid(*text);
  // Zero is refused here because listener_lock_holder returns 0 for a lock that is held but names
  // no process.
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

// Whether the row's process owns the socket listening at the row's address. Where the
// system cannot tell, the process running has to do: one that has ended listens no more,
// though it stays open while any handle to it lives (the program that started it may hold
// one for as long as it likes, and Wine keeps one a while after every exit).
bool owns_its_address(const AgentRow& row) {
  auto address = platform::parse_socket_address(row.address);
  if (!address) return platform::pid_running(row.pid);
  switch (platform::listening_socket_owner(*address, row.pid)) {
    case platform::Ownership::Yes: return true;
    case platform::Ownership::No: return false;
    case platform::Ownership::Unknown: break;
  }
  return platform::pid_running(row.pid);
}

}  // namespace

bool registry_row_is_live(const Home& home, const AgentRow& row) {
  auto perch = resolve_perch(home, row.id);
  // A held lock settles it even for a row whose pid is 0; without the lock such a row is never
  // live.
  if (perch && platform::FileLock::is_held(listener_lock_path(perch->dir))) return true;
  return row.pid != 0 && owns_its_address(row);
}

std::optional<std::uint32_t> listener_lock_holder(const fs::path& perch_dir) {
  const fs::path lock = listener_lock_path(perch_dir);
  if (!platform::FileLock::is_held(lock)) return std::nullopt;
  return lock_holder_pid(lock).value_or(0);
}

bool names_lock_writer(const fs::path& lock, std::uint32_t pid) {
  if (!platform::pid_running(pid)) return false;
  std::error_code ec;
  const auto written = fs::last_write_time(lock, ec);
  const auto started = platform::process_start_time(pid);
  // When either time cannot be read, the running process is taken for the writer.
  if (ec || !started) return true;
  // With two seconds of slack, a lock written at 10:00:00 fits a process started at 10:00:02, but
  // not one started at 10:00:03.
  return *started <= std::chrono::file_clock::to_sys(written) + LOCK_TIME_SLACK;
}

std::optional<std::uint32_t> other_live_listener(const Home& home, std::string_view id) {
  const std::uint32_t self = platform::current_pid();
  auto perch = resolve_perch(home, id);
  if (perch) {
    auto holder = listener_lock_holder(perch->dir);
    // A holder of 0 differs from this process too, so a held lock without a usable pid is reported
    // as 0. When this process holds the lock itself, the rows are still searched.
    if (holder && *holder != self) return holder;
  }
  auto read = list_rows(home.vynery);
  if (!read) return std::nullopt;
  for (const auto& row : read->rows) {
    // The id and pid are compared first, so the lock and socket are probed only for another
    // process's row under this id.
    if (row.id == id && row.pid != self && registry_row_is_live(home, row)) return row.pid;
  }
  return std::nullopt;
}

bool accepts_messages(const fs::path& perch_dir) {
  const bool ready = path_exists(ready_path(perch_dir));
  return ready && accepts_messages(ready, read_perch_record(perch_dir));
}

bool accepts_messages(bool ready, const PerchRecordRead& record) {
  if (!ready) return false;
  if (!record.pid) return true;
  return recorded_or_parent_alive(record);
}

bool shown_online(const fs::path& perch_dir) {
  return path_exists(info_json_path(perch_dir)) && accepts_messages(perch_dir);
}

bool perch_is_live(const fs::path& perch_dir) {
  if (!path_exists(ready_path(perch_dir))) return false;
  auto info = load_info_json(perch_dir);
  if (!info) return false;
  if (const auto* pid = std::get_if<std::uint32_t>(&info->pid)) return pid_alive(*pid);
  return true;
}

bool has_live_owner(const Home& home, const fs::path& perch_dir) {
  return recorded_or_parent_alive(read_perch_record(perch_dir)) ||
         guarded_by_live_wrapper(home, perch_dir);
}

bool flat_perch_is_live(const Home& home, std::string_view id) {
  auto dir = flat_perch_dir(home, id);
  return dir && perch_is_live(*dir);
}

std::string guarding_id(const fs::path& perch_dir) {
  std::string name = platform::path_text_lossy(perch_dir.filename());
  constexpr std::string_view VETHRA_SUFFIX = "-vethra";
  // The suffix is tested before the nested folder: alice/nested/bob-vethra is guarded by bob,
  // while alice/nested/bob is guarded by alice.
  if (name.ends_with(VETHRA_SUFFIX)) return name.substr(0, name.size() - VETHRA_SUFFIX.size());
  if (is_nested_dir(perch_dir)) {
    fs::path host = perch_dir.parent_path().parent_path().filename();
    if (!host.empty()) {
      if (auto host_name = platform::path_text(host)) return *host_name;
    }
  }
  return name;
}

bool guarded_by_live_wrapper(const Home& home, const fs::path& perch_dir) {
  // This can create the directory or throw LayoutError; callers that must do neither use
  // wrapper_alive directly.
  ensure_status(home);
  return wrapper_alive(home, guarding_id(perch_dir));
}

std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text) {
  auto digits = trim_unicode(text);
  // Only one sign is dropped: "+12" gives 12, "+" leaves nothing to read, and "++12" fails at the
  // second sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit stops a long text before the 64-bit value can wrap round to a small
    // pid.
    if (value > MAX_PID) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool wrapper_alive(const Home& home, std::string_view id) {
  auto path = wrapper_pid_path(home, id);
  if (!path) return false;
  auto text = read_file(*path);
  if (!text) return false;
  auto pid = parse_wrapper_pid(*text);
  return pid && pid_alive(*pid);
}

}  // namespace vyn
