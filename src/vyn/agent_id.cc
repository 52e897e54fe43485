/*
 * Decides whether ids are acceptable for agents and senders, finds the perch behind an id, and
 * reports whether senders are present. The checks build on each other: check_addressing requires a
 * valid target and then runs check_sending, which checks the sender and resolves the target
 * through perch_for_stores. Presence lookups use that same resolver, but turn its errors into
 * Unknown.
 */
#include "vyn/agent_id.h"

#include "common/liveness.h"
#include "common/path_probe.h"
#include "common/perch_path.h"
#include "common/perch_walk.h"
#include "common/remote_names.h"
#include "common/remote_settings.h"
#include "common/text.h"
#include "common/vynery.h"
#include "vyn/display.h"
#include "vyn/errors.h"

namespace vyn {

bool is_valid_sender_id(std::string_view id) {
  // Stricter than check_agent_id: an id that terminal_safe would alter, or that holds Unicode
  // space, can still be looked up but not created or used as a sender.
  return is_valid_perch_id(id) && terminal_safe(id) == id && !holds_unicode_space(id);
}

bool is_creatable_agent_id(std::string_view id) { return is_valid_sender_id(id); }

Error invalid_agent_id(std::string_view id) {
  return Error::invalid_id(invalid_agent_id_message(id));
}

Result<void> check_agent_id(std::string_view id) {
  if (is_valid_perch_id(id)) return {};
  return std::unexpected(invalid_agent_id(id));
}

Result<void> check_sender_id(std::string_view id) {
  // An empty sender passes.
  if (id.empty() || is_valid_sender_id(id)) return {};
  return std::unexpected(invalid_agent_id(id));
}

Result<Perch> perch_for_stores(const Home& home, std::string_view id) {
  // The id is checked before it is resolved to a directory, and the link check needs that
  // directory, so the order matters.
  if (auto checked = check_agent_id(id); !checked) return std::unexpected(checked.error());
  auto perch = resolve_perch(home, id);
  if (!perch) return std::unexpected(invalid_agent_id(id));
  if (auto real = refuse_linked_perch(id, perch->dir, home.vynery); !real) {
    return std::unexpected(real.error());
  }
  return std::move(*perch);
}

Result<void> check_sending(const Home& home, std::string_view target, std::string_view from) {
  if (auto sender = check_sender_id(from); !sender) return sender;
  // A malformed target is not an error here, and no perch is looked up for it; callers that must
  // refuse one use check_addressing.
  if (!check_agent_id(target)) return {};
  auto perch = perch_for_stores(home, target);
  if (!perch) return std::unexpected(perch.error());
  return {};
}

Result<void> check_addressing(const Home& home, std::string_view target, std::string_view from) {
  // Checked first, so a bad target is reported ahead of a bad sender.
  if (auto valid = check_agent_id(target); !valid) return valid;
  return check_sending(home, target, from);
}

SenderPresence sender_presence(const Home& home, std::string_view from) {
  if (parse_remote_address(from)) {
    auto settings = load_remote_settings(home);
    // Without loaded remote settings, an address in remote form falls through to the local lookup.
    if (settings && *settings) return SenderPresence::Remote;
  }
  auto perch = perch_for_stores(home, from);
  if (!perch || !path_exists(perch->dir)) return SenderPresence::Unknown;
  return shown_online(perch->dir) ? SenderPresence::Online : SenderPresence::Offline;
}

namespace {

// Each distinct sender among `messages`, as `sender_of` names it, looked up once.
template <typename Item, typename SenderOf>
std::map<std::string, SenderPresence, std::less<>> presences_of(const Home& home,
                                                                const std::vector<Item>& messages,
                                                                SenderOf sender_of) {
  std::map<std::string, SenderPresence, std::less<>> found;
  for (const auto& message : messages) {
    const std::string& from = sender_of(message);
    // Senders a, b, a and an empty one give two lookups and two entries; the empty one gets no
    // entry.
    if (from.empty() || found.contains(from)) continue;
    found.emplace(from, sender_presence(home, from));
  }
  return found;
}

}  // namespace

std::map<std::string, SenderPresence, std::less<>> sender_presences(
    const Home& home, const std::vector<Message>& messages) {
  return presences_of(home, messages,
                      [](const Message& m) -> const std::string& { return m.from; });
}

std::map<std::string, SenderPresence, std::less<>> sender_presences(
    const Home& home, const std::vector<MessagePart>& messages) {
  return presences_of(home, messages,
                      [](const MessagePart& m) -> const std::string& { return m.message.from; });
}

}  // namespace vyn
