/*
 * Builds the record of the running process, turns it into JSON text and swaps that text in for the
 * perch's info.json. The project history is the one part carried over from the old file, so
 * own_perch_record has to run before write_info_json replaces it. Building a record writes
 * nothing; a failed write comes back as an error for the caller to handle.
 */
#include "common/perch_record.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/perch_files.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr int RENAME_ATTEMPTS = 5;

// A missing value becomes null, so its key still appears in the record.
ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Starting from an array makes an empty history come out as [] rather than null.
ordered_json project_history(const std::vector<ProjectHistoryEntry>& entries) {
  ordered_json list = ordered_json::array();
  for (const auto& entry : entries) {
    list.push_back(ordered_json{{"name", entry.name},
                                {"branch", entry.branch},
                                {"first_seen", entry.first_seen},
                                {"last_seen", entry.last_seen}});
  }
  return list;
}

// The error_code overload keeps a working directory that was deleted or cannot be read from
// throwing; the record then has a null cwd.
std::optional<std::string> working_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return platform::path_text_lossy(cwd);
}

}  // namespace

std::string utc_now_rfc3339() {
  using namespace std::chrono;
  return utc_text(floor<seconds>(system_clock::now()).time_since_epoch().count());
}

InfoJson own_perch_record(std::string_view id, std::string_view mode, const fs::path& perch_dir,
                          const std::optional<std::string>& session) {
  std::vector<ProjectHistoryEntry> history;
  // When no earlier record can be loaded, the history starts empty and the perch is still taken
  // up.
  if (auto previous = load_info_json(perch_dir)) history = std::move(previous->project_history);
  // An empty session counts as none and gets a random id, so callers may pass an unset value
  // through as "".
  return InfoJson{
      .vyn_id = std::string(id),
      .started = utc_now_rfc3339(),
      .mode = std::string(mode),
      .pid = platform::current_pid(),
      .session_id = session && !session->empty() ? *session : platform::random_hex(16),
      .state = PerchState::Listener,
      .parent_pid = platform::parent_pid(),
      .parent_id = std::nullopt,
      .agent_id = std::nullopt,
      .cwd = working_directory(),
      .project_history = std::move(history),
  };
}

std::string info_json_text(const InfoJson& record) {
  // The JSON type follows the variant: a numeric pid is written as a number, a textual one as a
  // string.
  ordered_json pid = std::holds_alternative<std::uint32_t>(record.pid)
                         ? ordered_json(std::get<std::uint32_t>(record.pid))
                         : ordered_json(std::get<std::string>(record.pid));
  // ordered_json keeps the keys as inserted here; plain json would sort them by name.
  ordered_json json{
      {"vyn_id", record.vyn_id},
      {"started", record.started},
      {"mode", record.mode},
      {"pid", pid},
      {"session_id", record.session_id},
      {"state", state_word(record.state)},
      {"parent_pid", record.parent_pid ? ordered_json(*record.parent_pid) : ordered_json(nullptr)},
      {"parent_id", optional_text(record.parent_id)},
      {"agent_id", optional_text(record.agent_id)},
      {"cwd", optional_text(record.cwd)},
      {"project_history", project_history(record.project_history)},
  };
  // Non-ASCII text stays as UTF-8. Bytes that are not valid UTF-8 become U+FFFD, where the default
  // handler would throw.
  return json.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

Result<void> write_info_json(const fs::path& perch_dir, const InfoJson& record) {
  // A name no one else uses; write_file_no_follow refuses it should a link lie there anyway.
  const fs::path temporary = perch_dir / (".info.json." + platform::random_hex(8) + ".tmp");
  if (auto failed = platform::write_file_no_follow(temporary, info_json_text(record))) {
    return std::unexpected(Error::io("cannot write " + platform::path_text_lossy(temporary) + ": " +
                                     failed.message()));
  }
  // Renaming replaces whatever is at info.json, a link included, without following it. On
  // Windows a reader holding the old record open makes the rename fail for that moment.
  std::error_code ec;
  for (int attempt = 0; attempt < RENAME_ATTEMPTS; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Success clears ec, so after the loop it holds the last attempt's result. Any error is
    // retried; five attempts have four pauses of 20 ms, about 80 ms of waiting before giving up.
    fs::rename(temporary, info_json_path(perch_dir), ec);
    if (!ec) break;
  }
  if (ec) {
    // A separate code keeps the rename's error intact for the message below, and a failed clean-up
    // does not hide it.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(Error::io("cannot replace " +
                                     platform::path_text_lossy(info_json_path(perch_dir)) + ": " +
                                     ec.message()));
  }
  return {};
}

}  // namespace vyn
