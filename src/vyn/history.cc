#include "vyn/history.h"

#include <string>

#include "common/perch_path.h"
#include "common/vynery.h"

namespace vyn {

std::expected<std::size_t, RecvError> history_messages(
    const Home& home, std::string_view id, const HistoryQuery& query,
    const std::function<void(const Message&)>& show) {
  auto perch = resolve_perch(home, id);
  if (!perch) {
    return std::unexpected(
        RecvError{RecvError::Kind::InvalidId, "not a valid agent id: \"" + std::string(id) + "\""});
  }
  if (!path_exists(perch->dir)) {
    return std::unexpected(RecvError{RecvError::Kind::NoPerch, "no perch for " + std::string(id)});
  }
  auto messages = read_history(perch->dir, query);
  if (!messages) {
    return std::unexpected(RecvError{
        RecvError::Kind::Store,
        "cannot read the history of " + std::string(id) + ": " + messages.error().message});
  }
  for (const auto& message : *messages) show(message);
  return messages->size();
}

std::expected<std::size_t, RecvError> history_messages(
    std::string_view id, const HistoryQuery& query,
    const std::function<void(const Message&)>& show) {
  return history_messages(Home::locate(), id, query, show);
}

}  // namespace vyn
