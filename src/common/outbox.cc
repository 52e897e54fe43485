/*
 * Keeps messages bound for other machines in an SQLite table and turns them to and from the JSON
 * text that travels. A row enters as queued, mark_stored moves it on once it is published, and
 * mark_receipt writes its final state. The two queries for rows to publish and the lookup by key
 * share select_entries and read_entry, so a row is checked the same way on each path. The caller's
 * connection carries the state between calls, and the change count read after a write belongs to
 * that connection's latest statement.
 */
#include "common/outbox.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace vyn {
namespace {

using json = nlohmann::json;

// The mark of an outbox built with its table (open_store): "vyO" and the schema's version.
constexpr std::int32_t OUTBOX_SCHEMA_MARK = 0x76794f01;

// The text primary key leaves SQLite's implicit rowid in place. Nothing here deletes rows, so
// rowid order is the order of adding, which the queries sort by.
constexpr std::string_view CREATE_OUTBOX =
    "CREATE TABLE IF NOT EXISTS outbox ("
    " key TEXT PRIMARY KEY,"
    " to_id TEXT NOT NULL,"
    " to_machine TEXT NOT NULL,"
    " from_id TEXT NOT NULL,"
    " payload TEXT NOT NULL,"
    " state TEXT NOT NULL DEFAULT 'queued',"
    " created_at INTEGER NOT NULL,"
    " published_at INTEGER NOT NULL DEFAULT 0,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT NOT NULL DEFAULT '')";
constexpr std::string_view CREATE_STATE_INDEX =
    "CREATE INDEX IF NOT EXISTS outbox_state ON outbox (state)";
// OR IGNORE turns a second insert of a key into no change, leaving the first row's payload and
// progress as they were. The unnamed columns take their defaults.
constexpr std::string_view INSERT_ENTRY =
    "INSERT OR IGNORE INTO outbox (key, to_id, to_machine, from_id, payload, state, created_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6)";
// read_entry takes these columns by position, so the order here and its indexes must change
// together.
constexpr std::string_view ENTRY_COLUMNS =
    "SELECT key, to_id, to_machine, from_id, payload, state, created_at, published_at, attempts,"
    " last_error FROM outbox ";
// Only a queued row changes state: if the receipt was recorded before this acknowledgement, the
// CASE keeps "delivered" instead of taking the row back to "stored".
constexpr std::string_view MARK_STORED =
    "UPDATE outbox SET state = CASE state WHEN 'queued' THEN 'stored' ELSE state END,"
    " published_at = ?2, attempts = attempts + 1, last_error = '' WHERE key = ?1";
// Leaves published_at alone. On a row already stored, the higher attempt count therefore lengthens
// the wait counted from the last acknowledged publish.
constexpr std::string_view NOTE_FAILURE =
    "UPDATE outbox SET attempts = attempts + 1, last_error = ?2 WHERE key = ?1";
constexpr std::string_view MARK_RECEIPT =
    "UPDATE outbox SET state = ?2, last_error = ?3 WHERE key = ?1";
constexpr std::string_view COUNT_STATES = "SELECT state, count(*) FROM outbox GROUP BY state";

// These words are the values on disk, and the SQL texts spell some of them out again. Changing one
// here alone would leave existing rows unread and the queries matching nothing.
constexpr std::array<std::pair<OutboxState, std::string_view>, 4> OUTBOX_STATE_WORDS{{
    {OutboxState::Queued, "queued"},
    {OutboxState::Stored, "stored"},
    {OutboxState::Delivered, "delivered"},
    {OutboxState::Undeliverable, "undeliverable"},
}};

std::optional<OutboxState> state_of_word(std::string_view word) {
  for (const auto& [state, text] : OUTBOX_STATE_WORDS) {
    if (text == word) return state;
  }
  return std::nullopt;
}

// Builds an entry from the statement's current row. SQLite can hold a value of another type than
// the column declares, so each column is checked before it is used.
Result<OutboxEntry> read_entry(const Statement& row) {
  OutboxEntry entry;
  auto key = row.column_text(0);
  auto to_id = row.column_text(1);
  auto to_machine = row.column_text(2);
  auto from_id = row.column_text(3);
  auto payload = row.column_text(4);
  auto state = row.column_text(5);
  auto created = row.column_int64(6);
  auto published = row.column_int64(7);
  auto attempts = row.column_int64(8);
  auto last_error = row.column_text(9);
  if (!key || !to_id || !to_machine || !from_id || !payload || !state || !created || !published ||
      !attempts || !last_error) {
    return std::unexpected(Error::corrupt("an outbox row of the wrong type"));
  }
  auto known = state_of_word(*state);
  if (!known) return std::unexpected(Error::corrupt("an outbox row in no known state"));
  return OutboxEntry{std::move(*key),
                     std::move(*to_id),
                     std::move(*to_machine),
                     std::move(*from_id),
                     std::move(*payload),
                     *known,
                     *created,
                     *published,
                     *attempts,
                     std::move(*last_error)};
}

// `where` is appended as SQL text and `values` fill its ?1, ?2 and so on in order. A single
// unreadable row fails the whole call, so callers never get a partial list.
template <typename... Values>
Result<std::vector<OutboxEntry>> select_entries(Connection& db, std::string_view where,
                                                const Values&... values) {
  auto statement = db.prepare(std::string(ENTRY_COLUMNS) + std::string(where), values...);
  if (!statement) return std::unexpected(statement.error());
  std::vector<OutboxEntry> entries;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return entries;
    auto entry = read_entry(*statement);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
}

// Must directly follow the UPDATE on the same connection, as another write would replace the
// count. SQLite counts matched rows even when their values stay the same, so repeating a mark
// still gives 1.
Result<void> expect_one_change(Connection& db, std::string_view key) {
  if (db.changes() == 1) return {};
  return std::unexpected(Error::failed("no outbox row for " + std::string(key)));
}

}  // namespace

std::string_view outbox_state_word(OutboxState state) {
  for (const auto& [value, text] : OUTBOX_STATE_WORDS) {
    if (value == state) return text;
  }
  // Reached only by a value that is none of the four enumerators.
  return "queued";
}

Result<Connection> open_outbox(const std::filesystem::path& file) {
  return Connection::open_store(file, OUTBOX_SCHEMA_MARK, [](Connection& db) -> Result<void> {
    // The table comes first because the index names it.
    if (auto made = db.execute(CREATE_OUTBOX); !made) return made;
    return db.execute(CREATE_STATE_INDEX);
  });
}

// The row starts as queued whatever entry.state says; published_at, attempts and last_error of the
// entry are not stored either.
Result<bool> add_to_outbox(Connection& db, const OutboxEntry& entry) {
  auto added = db.execute(INSERT_ENTRY, entry.key, entry.to_id, entry.to_machine, entry.from_id,
                          entry.payload, entry.created_at);
  if (!added) return std::unexpected(added.error());
  return db.changes() == 1;
}

Result<std::optional<OutboxEntry>> outbox_entry(Connection& db, std::string_view key) {
  auto found = select_entries(db, "WHERE key = ?1", key);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<OutboxEntry>();
  return std::move(found->front());
}

// SQLite reads a negative LIMIT as no limit, so a negative `max` returns all queued rows.
Result<std::vector<OutboxEntry>> queued_entries(Connection& db, std::int64_t max) {
  return select_entries(db, "WHERE state = 'queued' ORDER BY rowid LIMIT ?1", max);
}

Result<std::vector<OutboxEntry>> unreceipted_entries(Connection& db, std::int64_t now,
                                                     std::int64_t first_wait, std::int64_t max) {
  // The shift doubles the wait per attempt. With first_wait 30, a row published at 1000 with
  // attempts 3 waits 30 << 2 = 120 seconds and is due from 1120. From attempts 11 on, the shift
  // stays at 10, giving 30720 seconds. The inner max keeps attempts 0 from making a negative
  // shift.
  return select_entries(
      db,
      "WHERE state = 'stored' AND published_at + (?2 << min(max(attempts - 1, 0), "
      "10)) <= ?1 ORDER BY rowid LIMIT ?3",
      now, first_wait, max);
}

// Unlike the failure and receipt marks below, an unknown key is an error here.
Result<void> mark_stored(Connection& db, std::string_view key, std::int64_t now) {
  if (auto marked = db.execute(MARK_STORED, key, now); !marked) return marked;
  return expect_one_change(db, key);
}

Result<void> note_publish_failure(Connection& db, std::string_view key, std::string_view reason) {
  return db.execute(NOTE_FAILURE, key, reason);
}

// Writes over whatever state the row has, so a receipt also settles a row still queued. A key with
// no row changes nothing and still succeeds.
Result<void> mark_receipt(Connection& db, std::string_view key, OutboxState state,
                          std::string_view reason) {
  return db.execute(MARK_RECEIPT, key, outbox_state_word(state), reason);
}

Result<OutboxCounts> outbox_counts(Connection& db) {
  auto statement = db.prepare(COUNT_STATES);
  if (!statement) return std::unexpected(statement.error());
  // GROUP BY gives no row for a state without entries, so the zeros set here are the answer for
  // those.
  OutboxCounts counts;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return counts;
    auto word = statement->column_text(0);
    auto count = statement->column_int64(1);
    if (!word || !count)
      return std::unexpected(Error::corrupt("an outbox count of the wrong type"));
    // An unknown word is counted as queued, where read_entry would refuse the row. Adding with +=
    // lets it join the real queued count in either row order.
    switch (state_of_word(*word).value_or(OutboxState::Queued)) {
      case OutboxState::Queued: counts.queued += *count; break;
      case OutboxState::Stored: counts.stored += *count; break;
      case OutboxState::Delivered: counts.delivered += *count; break;
      case OutboxState::Undeliverable: counts.undeliverable += *count; break;
    }
  }
}

OutgoingMessage OwnedOutgoing::view() const {
  OutgoingMessage message{from, body, key};
  if (answers_token) message.answers_token = *answers_token;
  message.links = links;
  return message;
}

// Optional fields are left out when unset, and parse_outgoing gives a missing field the same unset
// value. The replace handler writes U+FFFD for bad UTF-8, where the library's default would throw.
std::string serialize_outgoing(const OutgoingMessage& message) {
  json object = {{"from", message.from}, {"body", message.body}, {"key", message.key}};
  if (message.answers_token) object["answers_token"] = *message.answers_token;
  const MessageLinks& links = message.links;
  if (!links.reply_to.empty()) object["reply_to"] = links.reply_to;
  if (!links.thread.empty()) object["thread"] = links.thread;
  if (links.ttl_seconds > 0) object["ttl_seconds"] = links.ttl_seconds;
  if (links.request_deadline > 0) object["request_deadline"] = links.request_deadline;
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<OwnedOutgoing> parse_outgoing(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is no object and so ends at
  // the next line.
  json object = json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  auto text_of = [&](const char* name) -> std::optional<std::string> {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto body = text_of("body");
  auto key = text_of("key");
  if (!body || !key) return std::nullopt;
  // A link that is not well formed is left out, as a frame's line would be.
  auto count_of = [&](const char* name) -> std::int64_t {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) return 0;
    // Negative counts become 0, meaning none. An integer too large for int64 turns negative in the
    // conversion and ends as 0 too.
    return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
  };
  MessageLinks links;
  if (auto reply_to = text_of("reply_to"); reply_to && is_message_key(*reply_to)) {
    links.reply_to = std::move(*reply_to);
  }
  if (auto thread = text_of("thread"); thread && is_thread(*thread)) links.thread = *thread;
  links.ttl_seconds = count_of("ttl_seconds");
  links.request_deadline = count_of("request_deadline");
  // A missing sender becomes the empty text, while a missing token stays absent.
  return OwnedOutgoing{text_of("from").value_or(""), std::move(*body), std::move(*key),
                       text_of("answers_token"), std::move(links)};
}

}  // namespace vyn
