/*
 * Reads an agent's history from its stores and works out what became of each message it sent.
 * conversation takes the received messages, adds the sent ones with a state from SentStates, sorts
 * both together by time and reply depth, and cuts the list to the newest. history_messages hands
 * over the received ones alone, and thread_named turns a message's number into the thread it
 * belongs to. A SentStates lives for one conversation call and keeps the perches and the outbox it
 * has opened. Read failures are reworded but keep the cause's codes.
 */
#include "vyn/history.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>

#include "common/mailbox_privacy.h"
#include "common/outbox.h"
#include "common/path_probe.h"
#include "common/perch_path.h"
#include "common/remote_settings.h"
#include "common/sent_record.h"
#include "common/vynery.h"
#include "vyn/agent_id.h"
#include "vyn/remote.h"

namespace vyn {

// `show` is first called once the whole read has succeeded, so a failing store shows nothing
// rather than a part.
Result<std::size_t> history_messages(const Home& home, std::string_view id,
                                     const HistoryQuery& query,
                                     const std::function<void(const Message&)>& show) {
  auto perch = perch_for_stores(home, id);
  if (!perch) return std::unexpected(perch.error());
  // An id can resolve to a path where no directory stands; that ends here, before any store is
  // read.
  if (!path_exists(perch->dir)) return std::unexpected(Error::no_perch(id));
  keep_mailbox_private(home);
  auto messages = read_history(perch->dir, query);
  if (!messages) {
    const Error& cause = messages.error();
    return std::unexpected(
        Error{cause.code, "cannot read the history of " + std::string(id) + ": " + cause.message,
              cause.store_code});
  }
  for (const auto& message : *messages) show(message);
  return messages->size();
}

namespace {

// Carries over both codes of the cause, so a caller can still tell one store failure from another.
Error unreadable_history(std::string_view id, const Error& cause) {
  return Error{cause.code, "cannot read the history of " + std::string(id) + ": " + cause.message,
               cause.store_code};
}

// What the agent's own received messages and each recipient's perch tell of what it sent,
// each perch opened once however many messages went to it.
class SentStates {
 public:
  SentStates(const Home& home, const std::filesystem::path& self_dir)
      : home_(home), self_(self_dir) {}

  // The first test that applies wins. A reply proves the message was read, whatever the
  // recipient's perch says, so it is asked before the outbox or the recipient. When the
  // recipient's perch tells nothing, the ttl decides: sent at 1000 with a ttl of 60, a message is
  // "stored" at 1060 and "expired" at 1061. A ttl of 0 never runs out.
  std::string of(const SentMessage& sent, std::int64_t now) {
    if (sent.status == SENT_FAILED) return "failed";
    if (self_.holds_reply_to(sent.key)) return "answered";
    if (remote_target(home_, sent.to)) return remote_state_of(sent.key);
    if (auto* recipient = recipient_of(sent.to)) {
      if (auto state = recipient->state_of(sent.key)) {
        switch (*state) {
          case ReceivedState::Shown: return "shown";
          case ReceivedState::Expired: return "expired";
          case ReceivedState::Pending: return "stored";
        }
      }
    }
    const bool past_ttl = sent.ttl_seconds > 0 && sent.created_at + sent.ttl_seconds < now;
    return past_ttl ? "expired" : "stored";
  }

 private:
  // A message to another machine: what the bridge's receipts told of it.
  std::string remote_state_of(const std::string& key) {
    // Opened at the first message to another machine and then kept; after a failed open the next
    // such message tries again. Without an outbox or an entry the answer falls back to "stored".
    if (!outbox_ && path_exists(outbox_path(home_))) {
      if (auto opened = open_outbox(outbox_path(home_))) outbox_ = std::move(*opened);
    }
    if (!outbox_) return "stored";
    auto entry = outbox_entry(*outbox_, key);
    if (!entry || !*entry) return "stored";
    return std::string(outbox_state_word((*entry)->state));
  }

  // Null when the id does not resolve. The pointer stays good while more recipients are added,
  // because a std::map does not move its elements on insertion.
  ReceivedMessages* recipient_of(const std::string& id) {
    auto found = recipients_.find(id);
    if (found == recipients_.end()) {
      auto perch = resolve_perch(home_, id);
      if (!perch) return nullptr;
      found = recipients_.emplace(id, ReceivedMessages(perch->dir)).first;
    }
    return &found->second;
  }

  const Home& home_;
  ReceivedMessages self_;
  std::map<std::string, ReceivedMessages> recipients_;
  std::optional<Connection> outbox_;
};

HistoryEntry sent_entry(std::string_view id, SentMessage sent, std::string state) {
  HistoryEntry entry;
  entry.sent = true;
  entry.message = Message{
      sent.id,
      std::string(id),
      std::move(sent.body),
      sent.created_at,
      sent.key,
      MessageLinks{
          .reply_to = sent.reply_to, .thread = sent.thread, .ttl_seconds = sent.ttl_seconds}};
  entry.peer = std::move(sent.to);
  entry.state = std::move(state);
  entry.sent_as = std::move(sent.status);
  return entry;
}

// How many messages here the entry answers in a chain: a reply is one deeper than the message
// it answers, so that the replies within one second keep the order in which they were written.
std::map<std::string, int> reply_depths(const std::vector<HistoryEntry>& entries) {
  // Only messages in `entries` count. If B answers A and C answers B, the depths are 0, 1 and 2;
  // with A filtered out, B has 0 and C has 1.
  std::map<std::string, std::string> answers;
  for (const auto& entry : entries) answers[entry.message.key] = entry.message.links.reply_to;
  std::map<std::string, int> depths;
  for (const auto& [key, reply_to] : answers) {
    int depth = 0;
    // A chain that comes round to its start (keys a sender made up) stops after every key.
    for (auto up = answers.find(reply_to); up != answers.end() && depth < int(answers.size());
         up = answers.find(up->second)) {
      ++depth;
    }
    depths[key] = depth;
  }
  return depths;
}

// Oldest first; within one second, a message after the one it answers.
void put_in_order(std::vector<HistoryEntry>& entries) {
  // Worked out before the sort and looked up by key, since the sort moves the entries about.
  const auto depths = reply_depths(entries);
  auto depth_of = [&](const HistoryEntry& entry) {
    auto found = depths.find(entry.message.key);
    return found == depths.end() ? 0 : found->second;
  };
  // Stable, so entries equal in both time and depth keep the order they were added in: received
  // before sent.
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    if (a.message.created_at != b.message.created_at) {
      return a.message.created_at < b.message.created_at;
    }
    return depth_of(a) < depth_of(b);
  });
}

}  // namespace

Result<std::vector<HistoryEntry>> conversation(const Home& home, std::string_view id,
                                               const ConversationQuery& query) {
  auto perch = perch_for_stores(home, id);
  if (!perch) return std::unexpected(perch.error());
  if (!path_exists(perch->dir)) return std::unexpected(Error::no_perch(id));
  keep_mailbox_private(home);
  // `with` replaces a `from` already in the query, on this copy only; the test further down still
  // reads the original.
  HistoryQuery received = query.received;
  if (query.with) received.from = query.with;
  auto messages = read_history(perch->dir, received);
  if (!messages) return std::unexpected(unreadable_history(id, messages.error()));
  std::vector<HistoryEntry> entries;
  for (auto& message : *messages) {
    // Copied out first, because the next line moves the message away.
    std::string from = message.from;
    entries.push_back(HistoryEntry{false, std::move(message), std::move(from), "received", ""});
  }
  // --from names a sender: what the agent sent is no one else's.
  if (!query.received.from || query.with) {
    // No limit is passed here: the cut is made below, once both directions are merged and sorted.
    auto sent = read_sent(perch->dir, SentQuery{.to = query.with,
                                                .thread = query.received.thread,
                                                .grep = query.received.grep,
                                                .since = query.received.since});
    if (!sent) return std::unexpected(unreadable_history(id, sent.error()));
    auto now = now_secs();
    SentStates states(home, perch->dir);
    for (auto& one : *sent) {
      // If the clock cannot be read, 0 stands in for now, and no message counts as past its ttl.
      std::string state = states.of(one, now.value_or(0));
      entries.push_back(sent_entry(id, std::move(one), std::move(state)));
    }
  }
  put_in_order(entries);
  // The oldest stand at the front, so the surplus goes from there: 7 entries with a limit of 5
  // lose the first 2.
  const auto& limit = query.received.limit;
  if (limit && static_cast<std::int64_t>(entries.size()) > *limit) {
    entries.erase(entries.begin(), entries.end() - *limit);
  }
  return entries;
}

// The thread form is tried first, so text that would also read as a number is taken as a thread
// when is_thread accepts it.
Result<std::string> thread_named(const Home& home, std::string_view id, std::string_view given) {
  if (is_thread(given)) return std::string(given);
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), number);
  const std::string refusal = "--thread takes the id of a message " + std::string(id) +
                              " received, or a thread's " + std::to_string(THREAD_DIGITS) +
                              " hex digits";
  // The whole text must be a number from 1 up: "12x" stops short of the end, "0" is too small, and
  // an overflowing number sets the error.
  if (given.empty() || error != std::errc() || end != given.data() + given.size() || number < 1) {
    return std::unexpected(Error::usage(refusal));
  }
  auto perch = perch_for_stores(home, id);
  if (!perch) return std::unexpected(perch.error());
  auto found = find_received(perch->dir, number);
  if (!found) return std::unexpected(unreadable_history(id, found.error()));
  // A number that matches no received message and a message that has no thread get the same
  // refusal.
  if (!*found || thread_of((*found)->key, (*found)->links).empty()) {
    return std::unexpected(Error::usage(std::string(id) + " received no message " +
                                        std::string(given) + " of a thread (" + refusal + ")"));
  }
  return thread_of((*found)->key, (*found)->links);
}

}  // namespace vyn
