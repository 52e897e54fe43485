#include "vyn/stop.h"

#include <system_error>
#include <thread>

#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace vyn {

namespace {

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void terminate_recorded_pid(const fs::path& perch) {
  if (auto pid = read_pid(perch)) terminate_pid(*pid);
}

// True when some directory between the mailbox root and `perch` is a symbolic link, so that
// removing `perch` would reach outside the root (a linked perch itself is fine: removing it
// removes the link).
bool reached_through_link(const fs::path& perch, const fs::path& root) {
  for (fs::path dir = perch.parent_path(); dir != root && dir.has_relative_path();
       dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dir, ec))) return true;
  }
  return false;
}

// A perch whose state is `Working` or unreadable is removed whole; others are cleared.
void finish_perch(const fs::path& perch, const fs::path& root) {
  auto info = load_info_json(perch);
  if (info && info->state != PerchState::Working) {
    clear_perch_markers(perch);
    return;
  }
  if (reached_through_link(perch, root)) return;
  std::error_code ec;
  fs::remove_all(perch, ec);  // removes links themselves, never what they point to
}

StopOutcome stop_single(std::string_view id) {
  const fs::path root = vynery_dir();
  auto perch = flat_perch_dir(id);
  if (perch) {
    terminate_recorded_pid(*perch);
    // Never through a link: a `poison` linked elsewhere would truncate that file.
    platform::write_file_no_follow(*perch / "poison", "");
  }
  forget_session(id);
  if (perch) finish_perch(*perch, root);
  return StopOutcome{{std::string(id)}, StopMode::Single};
}

StopOutcome stop_all() {
  for (const auto& perch : all_perch_dirs()) terminate_recorded_pid(perch);
  std::this_thread::sleep_for(STOP_PASS_PAUSE);
  for (const auto& perch : all_perch_dirs()) terminate_recorded_pid(perch);
  clear_session_cache();

  const fs::path root = vynery_dir();
  StopOutcome outcome{{}, StopMode::All};
  for (const auto& perch : all_perch_dirs()) {
    finish_perch(perch, root);
    outcome.stopped.push_back(platform::path_text_lossy(perch.filename()));
  }
  return outcome;
}

// Lines split at "\n" with a "\r" before it dropped; a last line without "\n" still counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id,
                                                    bool all) {
  if (all) return stop_all();
  if (id) return stop_single(*id);
  return std::unexpected(std::string("stop requires an ID or --all"));
}

void clear_perch_markers(const fs::path& perch_dir) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    remove_file(perch_dir / marker);
  }
  std::error_code ec;
  fs::directory_iterator it(perch_dir / "inbox", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A name such as ".msg" has no extension at all, so it does not match.
    auto extension = platform::path_text(it->path().extension());
    if (!extension || *extension != ".msg") continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) remove_file(it->path());
  }
}

std::vector<fs::path> all_perch_dirs() {
  return perch_directories(vynery_dir()).value_or(std::vector<fs::path>{});
}

void forget_session(std::string_view id) {
  const fs::path cache = session_cache_path();
  auto text = read_file(cache);
  if (!text || !is_valid_utf8(*text)) return;

  std::string suffix(1, '\t');
  suffix += id;
  std::string kept;
  for (auto line : split_lines(*text)) {
    if (line.ends_with(suffix)) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  platform::write_file_no_follow(cache, kept);
}

void clear_session_cache() { remove_file(session_cache_path()); }

}  // namespace vyn
