// Sync settings: the member "sync" of settings.json, written by the agent side's sync
// set-up, read by the doctor's sync check. Reading never fails: anything wrong with the file
// gives the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/home.h"

namespace vyn {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// "unset", "enabled", "declined", "remind-later", "failing".
const char* sync_state_word(SyncState state);

struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;
};

// Reads a whole settings.json text; nothing when it or its "sync" member is unusable.
std::optional<SyncSettings> parse_sync_settings(std::string_view settings_json);
// The settings of `home` (ensured); the defaults whenever anything about the file is wrong.
SyncSettings load_sync_settings(const Home& home);

}  // namespace vyn
