// Forget: removes an agent that is gone for good (its perch with its record, spool and
// archive, its registry row and its session-cache lines), so that `vyn list` no longer shows
// it and its id is free. Only an agent nothing uses any more (presence.h's agent_in_use) is
// forgotten. Pending messages keep a perch unless forced: they are then first moved into the
// perch's archive as undelivered (history.h's archive_undelivered), and the archive is kept
// beside the mailbox root's own files, as `.forgotten-<id>-<unix time>.history.db`. The
// removal is stop's (perch_removal.h): a sender at the same time either gets its message
// counted (and then kept) or finds the spool closed, never a message lost; with force the
// spool is closed before the messages move, so none comes in behind them. Caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/home.h"

namespace vyn {

enum class ForgetStatus {
  Forgotten,
  InUse,          // online, served by a running host, or listened for: nothing done
  HoldsMessages,  // pending messages and no force: nothing done
};

struct ForgetOutcome {
  std::string id;
  ForgetStatus status = ForgetStatus::Forgotten;
  std::int64_t pending = 0;   // HoldsMessages: how many
  std::int64_t archived = 0;  // Forgotten: how many pending messages went to the archive
  // Forgotten with messages archived: where the archive is kept now (UTF-8).
  std::optional<std::string> archive;
};

// Forgets `id` (see above). InvalidId for an id that names no perch directory, NoPerch when
// it has none, Io for a linked perch, a spool whose messages cannot be counted or a removal
// that fails (the perch then stays, with every message it held).
Result<ForgetOutcome> forget_agent(const Home& home, std::string_view id, bool force);

// {"id":"bob","status":"forgotten"|"in_use"|"holds_messages","pending":N,"archived":N,
// "archive":"PATH"|null}.
std::string serialize(const ForgetOutcome& outcome);

}  // namespace vyn
