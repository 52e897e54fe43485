// The sync record of settings.json: read all or nothing, defaults on any problem.
#include <array>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/record_file.h"
#include "common/sync_settings.h"
#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"

namespace vyn {

namespace {

using json = nlohmann::json;

constexpr std::array<std::pair<SyncState, const char*>, 5> STATE_WORDS{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

// Each reader leaves its field alone when the key is missing and returns false when the
// value has the wrong type, which makes the whole record unreadable.
bool read_state(const json& sync, SyncState& state) {
  auto it = sync.find("state");
  if (it == sync.end()) return true;
  if (!it->is_string()) return false;
  for (const auto& [value, word] : STATE_WORDS) {
    if (it->get_ref<const std::string&>() == word) {
      state = value;
      return true;
    }
  }
  return false;
}

bool read_text(const json& sync, const char* key, std::optional<std::string>& field) {
  auto it = sync.find(key);
  if (it == sync.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  field = it->get<std::string>();
  return true;
}

bool read_count(const json& sync, const char* key, std::uint32_t& field) {
  auto it = sync.find(key);
  if (it == sync.end()) return true;
  // Only integers written without sign, fraction or exponent are unsigned here.
  if (!it->is_number_unsigned()) return false;
  auto value = it->get<std::uint64_t>();
  if (value > UINT32_MAX) return false;
  field = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

const char* sync_state_word(SyncState state) {
  for (const auto& [value, word] : STATE_WORDS)
    if (value == state) return word;
  return "unset";
}

std::optional<SyncSettings> parse_sync_settings(std::string_view settings_json) {
  // A key given twice keeps its last value, in "sync" as at the top level.
  auto root = json::parse(settings_json, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  auto sync = root.find("sync");
  if (sync == root.end() || !sync->is_object()) return std::nullopt;

  SyncSettings settings;
  bool ok = read_state(*sync, settings.state) &&
            read_text(*sync, "remote_url", settings.remote_url) &&
            read_text(*sync, "last_prompted_ts", settings.last_prompted_ts) &&
            read_text(*sync, "remind_after_ts", settings.remind_after_ts) &&
            read_text(*sync, "acked_ts", settings.acked_ts) &&
            read_count(*sync, "consecutive_failures", settings.consecutive_failures) &&
            read_count(*sync, "recovered_aborts", settings.recovered_aborts) &&
            read_text(*sync, "last_failure_ts", settings.last_failure_ts) &&
            read_text(*sync, "last_failure_reason", settings.last_failure_reason) &&
            read_text(*sync, "next_retry_after_ts", settings.next_retry_after_ts);
  if (!ok) return std::nullopt;
  return settings;
}

SyncSettings load_sync_settings(const Home& home) {
  ensure_root(home);
  auto text = read_file(home.settings);
  if (!text || !is_valid_utf8(*text)) return {};
  return parse_sync_settings(*text).value_or(SyncSettings{});
}

}  // namespace vyn
