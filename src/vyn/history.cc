#include "vyn/history.h"

#include <string>

#include "common/mailbox_privacy.h"
#include "common/path_probe.h"
#include "common/perch_path.h"
#include "common/vynery.h"
#include "vyn/agent_id.h"

namespace vyn {

Result<std::size_t> history_messages(const Home& home, std::string_view id,
                                     const HistoryQuery& query,
                                     const std::function<void(const Message&)>& show) {
  auto perch = perch_for_stores(home, id);
  if (!perch) return std::unexpected(perch.error());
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

}  // namespace vyn
