/*
 * Reads the JSON records of agents into typed values and gives the words for perch states. Text is
 * parsed once while a callback watches for repeated keys; an ObjectReader then takes the members
 * one by one, and finish turns the reader's first failure, if there is one, into an error. The two
 * public readers of text refuse a repeated key at once. read_perch_record is more lenient: it
 * keeps the pid members even when the typed record is refused, and the loaders that take a perch
 * directory each return one part of its result.
 */
#include "common/types.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "common/perch_files.h"
#include "common/record_file.h"
#include "platform/process.h"

namespace vyn {
namespace {

using nlohmann::json;

template <typename T>
using Read = Result<T>;

// A record that does not read as one: ErrorCode::Corrupt with the reason.
std::unexpected<Error> failure(std::string message) {
  return std::unexpected(Error::corrupt(std::move(message)));
}

// `text` parsed as JSON, and the first key some object of it names twice.
struct ParsedJson {
  json value;
  std::optional<std::string> duplicate;
};

// Returns a repeated key beside the value instead of failing, so that each caller decides what it
// means: parse_strict refuses the text, read_perch_record drops only the typed record. Text that
// is not JSON fails here for both, even if a repeated key came first.
Read<ParsedJson> parse_noting_duplicates(std::string_view text) {
  // One set of key names for each object still open, innermost last. {"a":1,"b":{"a":2}} has no
  // repeat, because the inner "a" goes into a set of its own.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto track_keys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      auto name = parsed.get<std::string>();
      // insert reports false for a name already in the set; only the first such name is kept, for
      // the message.
      if (!open_objects.back().insert(name).second && !duplicate) duplicate = name;
    }
    // Returning true keeps the parsed element; false would drop it from the result.
    return true;
  };
  // The library reports bad JSON by throwing. Catching its base exception here keeps the promise
  // that readers never throw on malformed text.
  try {
    json value = json::parse(text.begin(), text.end(), track_keys);
    return ParsedJson{std::move(value), std::move(duplicate)};
  } catch (const json::exception& e) {
    return failure(e.what());
  }
}

// Parses `text` as JSON, refusing any object that names a key twice.
Read<json> parse_strict(std::string_view text) {
  auto parsed = parse_noting_duplicates(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->duplicate) return failure("duplicate field `" + *parsed->duplicate + "`");
  return std::move(parsed->value);
}

std::string invalid_type(const json& value, std::string_view key, std::string_view expected) {
  return "invalid type: " + std::string(value.type_name()) + " for `" + std::string(key) +
         "`, expected " + std::string(expected);
}

// The parser stores a whole number without a sign as unsigned, so -1 and 1.0 fail the first test,
// and 4294967296 fails the second. The type test must come first, since get would convert other
// kinds of number.
bool is_pid_number(const json& value) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() <= MAX_PID;
}

// The typed view of one JSON object; each getter applies the reading rules for its kind of
// key and the first failure is kept.
class ObjectReader {
 public:
  // Keeps a reference, so `object` must outlive the reader. A value that is not an object fails
  // here, and the getters then return placeholders without looking into it.
  ObjectReader(const json& object, std::string_view what) : object_(object) {
    if (!object.is_object()) fail(invalid_type(object, what, "an object"));
  }

  // A null counts as present and fails as a wrong type, unlike in optional_text, where it reads as
  // absent. The empty string returned after a failure is a placeholder that finish discards.
  std::string required_text(const char* key) {
    const json* value = required(key);
    if (value == nullptr) return {};
    if (!value->is_string()) {
      fail(invalid_type(*value, key, "a string"));
      return {};
    }
    return value->get<std::string>();
  }

  std::optional<std::string> optional_text(const char* key) {
    const json* value = optional(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) {
      fail(invalid_type(*value, key, "a string"));
      return std::nullopt;
    }
    return value->get<std::string>();
  }

  // A value of the wrong kind fails the whole record and does not read as absent; only a missing
  // key or null gives nothing.
  std::optional<std::uint32_t> optional_pid(const char* key) {
    const json* value = optional(key);
    if (value == nullptr) return std::nullopt;
    if (!is_pid_number(*value)) {
      fail(invalid_type(*value, key, "an unsigned 32-bit integer"));
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  }

  // Accepts a pid number or any text, and keeps the text as written without converting it. A
  // negative, fractional or too large number, a null, or any other type fails.
  PidValue required_pid_value(const char* key) {
    const json* value = required(key);
    if (value == nullptr) return PidValue{};
    if (is_pid_number(*value)) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    if (value->is_string()) return value->get<std::string>();
    fail("data did not match any variant of untagged enum PidValue");
    return PidValue{};
  }

  PerchState required_state(const char* key);

  // A list key: missing gives an empty list; anything but an array (null too) fails.
  template <typename Item, typename ReadItem>
  std::vector<Item> list(const char* key, ReadItem read_item) {
    std::vector<Item> items;
    // Once a failure is kept, the list is not read at all.
    if (!ok() || !object_.contains(key)) return items;
    const json& value = object_.at(key);
    if (!value.is_array()) {
      fail(invalid_type(value, key, "a sequence"));
      return items;
    }
    for (const json& element : value) {
      Read<Item> item = read_item(element);
      if (!item) {
        // One bad element fails the whole record with that element's own message; the elements
        // read before it are dropped.
        fail(item.error().message);
        return {};
      }
      items.push_back(std::move(*item));
    }
    return items;
  }

  bool ok() const { return !error_; }
  // Call only when ok() is false; otherwise there is no message to refer to.
  const std::string& error() const { return *error_; }
  void fail(std::string message) {
    // Later failures are ignored, so the message names the first problem in reading order.
    if (!error_) error_ = std::move(message);
  }

 private:
  // Returns null both after an earlier failure and for a missing key. Callers need only test the
  // pointer, since the failure is already recorded.
  const json* required(const char* key) {
    if (!ok()) return nullptr;
    auto found = object_.find(key);
    if (found == object_.end()) {
      fail("missing field `" + std::string(key) + "`");
      return nullptr;
    }
    return &*found;
  }

  // Missing and null both read as absent.
  const json* optional(const char* key) {
    if (!ok()) return nullptr;
    auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return nullptr;
    return &*found;
  }

  const json& object_;
  std::optional<std::string> error_;
};

// required_state finds words only through this list, so a new PerchState must be added here too,
// or records that use it are refused.
constexpr PerchState ALL_STATES[] = {PerchState::Listener, PerchState::Capsule, PerchState::Live,
                                     PerchState::Vethra,   PerchState::Spine,   PerchState::Touch,
                                     PerchState::Working};

// The word must match state_word exactly, case included: "live" reads as Live, "Live" is refused.
// Listener stands in after a failure and is never handed out, because finish drops the value.
PerchState ObjectReader::required_state(const char* key) {
  std::string word = required_text(key);
  if (!ok()) return PerchState::Listener;
  for (PerchState state : ALL_STATES) {
    if (word == state_word(state)) return state;
  }
  fail("unknown variant `" + word + "` for `" + key + "`");
  return PerchState::Listener;
}

// Every typed reader must end here: the getters return placeholders after a failure, and this
// check keeps a half-filled value from reaching the caller.
template <typename T>
Read<T> finish(const ObjectReader& reader, T value) {
  if (!reader.ok()) return failure(reader.error());
  return value;
}

Read<MachineHistoryEntry> read_machine_entry(const json& value) {
  ObjectReader reader(value, "machine_history element");
  // Braced initializers run in the order written, so with several bad keys the error names the
  // first one listed here.
  MachineHistoryEntry entry{
      .name = reader.required_text("name"),
      .first_seen = reader.required_text("first_seen"),
      .last_seen = reader.required_text("last_seen"),
  };
  return finish(reader, std::move(entry));
}

Read<ProjectHistoryEntry> read_project_entry(const json& value) {
  ObjectReader reader(value, "project_history element");
  ProjectHistoryEntry entry{
      .name = reader.required_text("name"),
      .branch = reader.required_text("branch"),
      .first_seen = reader.required_text("first_seen"),
      .last_seen = reader.required_text("last_seen"),
  };
  return finish(reader, std::move(entry));
}

// The member `key` of a JSON object, when it is a pid number.
std::optional<std::uint32_t> pid_member(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end() || !is_pid_number(*found)) return std::nullopt;
  return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

// Takes JSON that is already parsed, so read_info_json and read_perch_record share the same field
// rules, each after its own handling of repeated keys.
Result<InfoJson> info_json_of(const json& value) {
  ObjectReader reader(value, "info.json");
  InfoJson info{
      .vyn_id = reader.required_text("vyn_id"),
      .started = reader.required_text("started"),
      .mode = reader.required_text("mode"),
      .pid = reader.required_pid_value("pid"),
      .session_id = reader.required_text("session_id"),
      .state = reader.required_state("state"),
      .parent_pid = reader.optional_pid("parent_pid"),
      .parent_id = reader.optional_text("parent_id"),
      .agent_id = reader.optional_text("agent_id"),
      .cwd = reader.optional_text("cwd"),
      .project_history = reader.list<ProjectHistoryEntry>("project_history", read_project_entry),
  };
  return finish(reader, std::move(info));
}

}  // namespace

const char* state_word(PerchState state) {
  switch (state) {
    case PerchState::Listener: return "listener";
    case PerchState::Capsule: return "capsule";
    case PerchState::Live: return "live";
    case PerchState::Vethra: return "vethra";
    case PerchState::Spine: return "spine";
    case PerchState::Touch: return "touch";
    case PerchState::Working: return "working";
  }
  // Reached only by a value that is none of the enumerators.
  return "listener";
}

const char* state_display(PerchState state) {
  switch (state) {
    case PerchState::Listener: return "Listener";
    case PerchState::Capsule: return "Capsule";
    case PerchState::Live: return "Live";
    case PerchState::Vethra: return "Vethra";
    case PerchState::Spine: return "Spine";
    case PerchState::Touch: return "Touch";
    case PerchState::Working: return "Working";
  }
  return "Listener";
}

Result<InfoJson> read_info_json(std::string_view text) {
  Read<json> parsed = parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return info_json_of(*parsed);
}

Result<TrackedAgentInfo> read_tracked_agent_info(std::string_view text) {
  Read<json> parsed = parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  ObjectReader reader(*parsed, "tracked agent info");
  TrackedAgentInfo info{
      .agent_id = reader.required_text("agent_id"),
      .last_started = reader.required_text("last_started"),
      .last_machine_name = reader.required_text("last_machine_name"),
      .last_project_name = reader.optional_text("last_project_name"),
      .machine_history = reader.list<MachineHistoryEntry>("machine_history", read_machine_entry),
      .project_history = reader.list<ProjectHistoryEntry>("project_history", read_project_entry),
  };
  return finish(reader, std::move(info));
}

// An unreadable file or bad JSON gives an empty result, with no reason told.
PerchRecordRead read_perch_record(const std::filesystem::path& perch_dir) {
  auto text = read_file(info_json_path(perch_dir));
  if (!text) return {};
  auto parsed = parse_noting_duplicates(*text);
  if (!parsed) return {};
  // The pid members are read as generic JSON, where a key named twice keeps its last value;
  // the typed record refuses such a file.
  PerchRecordRead read{std::nullopt, pid_member(parsed->value, "pid"),
                       pid_member(parsed->value, "parent_pid")};
  // For {"pid":1,"pid":2} the result has pid 2 and no record. A typed failure, such as a missing
  // "mode", likewise leaves the pids in place.
  if (!parsed->duplicate) {
    if (auto info = info_json_of(parsed->value)) read.record = std::move(*info);
  }
  return read;
}

// Reads the file anew on each call, as do read_pid and read_parent_pid, so two calls may see
// different contents.
std::optional<InfoJson> load_info_json(const std::filesystem::path& perch_dir) {
  return read_perch_record(perch_dir).record;
}

// Can give a pid for a file that load_info_json refuses.
std::optional<std::uint32_t> read_pid(const std::filesystem::path& perch_dir) {
  return read_perch_record(perch_dir).pid;
}

std::optional<std::uint32_t> read_parent_pid(const std::filesystem::path& perch_dir) {
  return read_perch_record(perch_dir).parent_pid;
}

bool pid_alive(std::uint32_t pid) { return platform::pid_alive(pid); }

void terminate_pid(std::uint32_t pid) { platform::terminate_pid(pid); }

}  // namespace vyn
