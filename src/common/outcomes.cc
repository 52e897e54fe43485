/*
 * Turns outcome records and messages into compact JSON, and makes and checks message keys and
 * threads. Each public serialize starts a JsonWriter, adds the fields in a fixed order and takes
 * the text. Records that also appear inside others go through the private write overloads, so an
 * entry reads the same alone and in a list. Enumerators become text through the word functions.
 * Nothing here keeps state between calls.
 */
#include "common/outcomes.h"

#include <algorithm>
#include <string_view>

#include "common/json_writer.h"
#include "common/message.h"
#include "common/text.h"
#include "platform/random.h"

namespace vyn {
namespace {

// `remote` has no key of its own; it shows only through the state text.
void write(JsonWriter& json, const PerchInfo& info) {
  // clang-format off
  json.begin_object()
      .key("id").text(info.id)
      .key("pending").number(info.pending)
      .key("state").text(state_text(info))
      .key("online").boolean(info.online)
      .key("is_live").boolean(info.is_live)
      .end_object();
  // clang-format on
}

void write(JsonWriter& json, const DoctorCheck& check) {
  // clang-format off
  json.begin_object()
      .key("name").text(check.name)
      .key("status").text(word(check.status))
      .key("detail").text(check.detail)
      .end_object();
  // clang-format on
}

void write(JsonWriter& json, const std::string& text) { json.text(text); }

// Writes null for an absent text, so the key before it still gets its value; an empty text stays
// "".
void write(JsonWriter& json, const std::optional<std::string>& text) {
  if (text) {
    json.text(*text);
  } else {
    json.null();
  }
}

void write(JsonWriter& json, const SetupFile& file) {
  json.begin_object().key("path").text(file.path).key("change").text(word(file.change));
  json.key("backup");
  write(json, file.backup);
  json.key("diff");
  write(json, file.diff);
  json.end_object();
}

// Picks the write overload by item type; an empty list gives []. The overloads sit in an unnamed
// namespace, which argument-dependent lookup does not search, so one for a new item type must be
// declared above this template.
template <typename Item>
void write_list(JsonWriter& json, const std::vector<Item>& items) {
  json.begin_array();
  for (const Item& item : items) write(json, item);
  json.end_array();
}

std::string word_json(const char* word) { return JsonWriter().text(word).take(); }

}  // namespace

// Derives `queued` from the status so the two cannot disagree at the start: Queued gives true,
// Sent and the two refusals give false.
SendOutcome send_outcome(std::string target, SendStatus status) {
  return SendOutcome{std::move(target), status, status == SendStatus::Queued};
}

bool is_delivered(const SendOutcome& outcome) {
  return outcome.status == SendStatus::Sent || outcome.status == SendStatus::Queued;
}

const char* word(SendStatus status) {
  switch (status) {
    case SendStatus::Sent: return "sent";
    case SendStatus::Queued: return "queued";
    case SendStatus::NoPerch: return "no_perch";
    case SendStatus::EmptyMessage: return "empty_message";
  }
  // The switch names each enumerator, so only a value outside the enum gets here. The same holds
  // for the returns that end the other word functions.
  return "sent";
}

const char* word(RingStatus status) {
  switch (status) {
    case RingStatus::SentAndReplied: return "sent_and_replied";
    case RingStatus::Queued: return "queued";
    case RingStatus::NoPerch: return "no_perch";
    case RingStatus::EmptyMessage: return "empty_message";
  }
  return "sent_and_replied";
}

const char* word(StopMode mode) {
  switch (mode) {
    case StopMode::Single: return "single";
    case StopMode::All: return "all";
  }
  return "single";
}

const char* word(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass: return "pass";
    case CheckStatus::Warn: return "warn";
    case CheckStatus::Fail: return "fail";
  }
  // A value outside the enum reads as a failure, so it cannot pass for a good check.
  return "fail";
}

const char* word(FileChange change) {
  switch (change) {
    case FileChange::Created: return "created";
    case FileChange::Updated: return "updated";
    case FileChange::Unchanged: return "unchanged";
    case FileChange::Removed: return "removed";
    case FileChange::Deleted: return "deleted";
  }
  return "unchanged";
}

// `remote` is tested first, so a state held by a remote entry is not shown.
const char* state_text(const PerchInfo& info) {
  if (info.remote) return "remote";
  return info.state ? state_word(*info.state) : "unknown";
}

std::string serialize(SendStatus value) { return word_json(word(value)); }
std::string serialize(RingStatus value) { return word_json(word(value)); }
std::string serialize(StopMode value) { return word_json(word(value)); }

std::string serialize(const SendOutcome& value) {
  JsonWriter json;
  // clang-format off
  json.begin_object()
      .key("target").text(value.target)
      .key("status").text(word(value.status))
      .key("queued").boolean(value.queued)
      .end_object();
  // clang-format on
  return json.take();
}

// The reply key is written for each status, with null when no reply came, so readers can rely on
// its presence.
std::string serialize(const RingOutcome& value) {
  JsonWriter json;
  json.begin_object().key("target").text(value.target).key("status").text(word(value.status));
  json.key("reply");
  if (value.reply) {
    json.text(*value.reply);
  } else {
    json.null();
  }
  json.end_object();
  return json.take();
}

std::string serialize(const WhoamiOutcome& value) {
  JsonWriter json;
  // clang-format off
  json.begin_object()
      .key("vyn_id").text(value.vyn_id)
      .key("is_live").boolean(value.is_live)
      .end_object();
  // clang-format on
  return json.take();
}

std::string serialize(const PerchInfo& value) {
  JsonWriter json;
  write(json, value);
  return json.take();
}

// Both lists are written even when empty. The `linked` names stay out, so a caller that wants them
// shown must take them from the record.
std::string serialize(const ListOutcome& value) {
  JsonWriter json;
  json.begin_object().key("online");
  write_list(json, value.online);
  json.key("offline");
  write_list(json, value.offline);
  json.end_object();
  return json.take();
}

std::string serialize(const StopOutcome& value) {
  JsonWriter json;
  json.begin_object().key("stopped");
  write_list(json, value.stopped);
  json.key("mode").text(word(value.mode)).end_object();
  return json.take();
}

std::string serialize(const DoctorCheck& value) {
  JsonWriter json;
  write(json, value);
  return json.take();
}

// The counts are written as the record holds them, not counted from `checks`; whoever fills the
// record must keep them in step.
std::string serialize(const DoctorOutcome& value) {
  JsonWriter json;
  json.begin_object().key("checks");
  write_list(json, value.checks);
  // clang-format off
  json.key("pass_count").number(value.pass_count)
      .key("warn_count").number(value.warn_count)
      .key("fail_count").number(value.fail_count)
      .end_object();
  // clang-format on
  return json.take();
}

// The chain stops after the "files" key because write_list must supply that key's value before the
// object can end.
std::string serialize(const SetupOutcome& value) {
  JsonWriter json;
  // clang-format off
  json.begin_object()
      .key("host").text(value.host)
      .key("scope").text(value.scope)
      .key("dry_run").boolean(value.dry_run)
      .key("files");
  // clang-format on
  write_list(json, value.files);
  json.end_object();
  return json.take();
}

// Each random byte makes two hex digits, so 32 digits take 16 bytes, the 128 bits of a key.
std::string new_message_key() { return platform::random_hex(MESSAGE_KEY_DIGITS / 2); }

namespace {
// Tests the exact length as well as the digits, so empty text fails for both forms used here, and
// upper-case hex is refused.
bool is_lower_hex(std::string_view text, std::size_t digits) {
  auto is_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return text.size() == digits && std::ranges::all_of(text, is_digit);
}
}  // namespace

bool is_message_key(std::string_view text) { return is_lower_hex(text, MESSAGE_KEY_DIGITS); }

// Takes the first 24 of the 32 digits, so keys that differ only in their last 8 share a thread.
std::string thread_of_key(std::string_view key) {
  if (!is_message_key(key)) return "";
  return std::string(key.substr(0, THREAD_DIGITS));
}

bool is_thread(std::string_view text) { return is_lower_hex(text, THREAD_DIGITS); }

// A named thread is returned as it stands, without a check of its form; parse_outgoing makes that
// check for links it reads.
std::string thread_of(std::string_view key, const MessageLinks& links) {
  return links.thread.empty() ? thread_of_key(key) : links.thread;
}

// Room for the texts unescaped, the keys and numbers, and a line feed a caller may add.
std::string serialize(const Message& value) {
  // The punctuation and keys take 41 bytes, two int64 values at most 20 each, and a line feed one:
  // 82, within 96. Escaped characters can make the text longer than the reserved size.
  constexpr std::size_t FRAMING = 96;
  return JsonWriter()
      .reserve(value.from.size() + value.body.size() + FRAMING)
      // clang-format off
      .begin_object()
      .key("id").signed_number(value.id)
      .key("from").text(value.from)
      .key("body").text(value.body)
      .key("created_at").signed_number(value.created_at)
      .end_object()
      .take();
  // clang-format on
}

}  // namespace vyn
