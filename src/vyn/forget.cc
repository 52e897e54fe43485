/*
 * Removes an agent's perch, then its registry row and session lines, and renders the result as
 * JSON. forget_agent checks the id and the directory, refuses an agent in use and then takes one
 * of two routes. Without force the removal itself may decline because messages are pending; with
 * force a callback archives them and copies the archive out before the directory goes. The
 * registry and the session cache are touched last, so every earlier return leaves both as they
 * were.
 */
#include "vyn/forget.h"

#include <chrono>
#include <system_error>

#include "common/history.h"
#include "common/json_writer.h"
#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/perch_removal.h"
#include "common/perch_walk.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/directory.h"
#include "platform/paths.h"
#include "vyn/agent_id.h"
#include "vyn/errors.h"
#include "vyn/presence.h"
#include "vyn/stop.h"

namespace vyn {

namespace fs = std::filesystem;

namespace {

// Id and whole seconds make up the name: bob forgotten at 1700000000 gives
// `.forgotten-bob-1700000000.history.db`.
fs::path kept_archive_path(const Home& home, std::string_view id) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return home.vynery / platform::path_from_utf8(".forgotten-" + std::string(id) + "-" +
                                                std::to_string(now) + ".history.db");
}

// Empties the optional even when the delete fails, so that later tests of it see no copy. Does
// nothing when there is none.
void drop_copy(std::optional<fs::path>& copy) {
  if (!copy) return;
  std::error_code ignored;
  fs::remove(*copy, ignored);
  copy.reset();
}

// A copy of the perch's archive beside the mailbox root's own files, made once its spool is
// closed and its pending messages are in the archive.
Result<void> keep_archive(const Home& home, std::string_view id, const fs::path& perch_dir,
                          std::optional<fs::path>& kept) {
  // Were this to run again, the earlier copy goes first: `kept` can track only one path.
  drop_copy(kept);
  fs::path aside = kept_archive_path(home, id);
  if (auto copied = copy_archive(perch_dir, aside); !copied) {
    // A failed copy may have left part of a file. `kept` is set only after a full copy, so it
    // never names a partial one.
    std::error_code ignored;
    fs::remove(aside, ignored);
    return std::unexpected(Error::io("cannot keep the archive of " + std::string(id) + " in " +
                                     platform::path_text_lossy(aside) + ": " +
                                     copied.error().message + "; nothing forgotten"));
  }
  kept = std::move(aside);
  return {};
}

// Takes the outcomes forget_agent has not already answered itself; whatever is not named here
// becomes the general removal failure.
Error removal_error(std::string_view id, PerchRemoval outcome) {
  if (outcome == PerchRemoval::SpoolUnreadable) {
    return Error::io("cannot count the pending messages of " + std::string(id) +
                     ": nothing forgotten");
  }
  if (outcome == PerchRemoval::NotAPerch) return Error::no_perch(id);
  return Error::io("cannot remove the perch of " + std::string(id));
}

}  // namespace

Result<ForgetOutcome> forget_agent(const Home& home, std::string_view id, bool force) {
  if (!is_valid_perch_id(id)) return std::unexpected(invalid_agent_id(id));
  auto dir = flat_perch_dir(home, id);
  if (!dir) return std::unexpected(invalid_agent_id(id));
  // Asked before the directory test, so that a linked perch is reported as such and not as a
  // missing one.
  if (auto plain = refuse_linked_perch(id, *dir, home.vynery); !plain) {
    return std::unexpected(plain.error());
  }
  if (!platform::is_real_directory(*dir)) return std::unexpected(Error::no_perch(id));
  ForgetOutcome outcome;
  outcome.id = std::string(id);
  // An agent in use is an answer, not an error: the result holds a value whose status says so.
  if (agent_in_use(home, *dir, id)) {
    outcome.status = ForgetStatus::InUse;
    return outcome;
  }
  if (!force) {
    PerchRemovalResult removal = remove_perch_dir(*dir, home.vynery);
    if (removal.outcome == PerchRemoval::HoldsMessages) {
      outcome.status = ForgetStatus::HoldsMessages;
      outcome.pending = removal.pending;
      return outcome;
    }
    if (removal.outcome != PerchRemoval::Removed) {
      return std::unexpected(removal_error(id, removal.outcome));
    }
  } else {
    // Runs once the spools are closed, so no message can come in behind the move.
    std::optional<Error> failed;
    std::optional<fs::path> kept;
    // The callback can hand back only a bool, so the reason for a false leaves through `failed`.
    // With nothing pending no copy is made and `kept` stays empty.
    auto keep_messages = [&] {
      auto moved = archive_undelivered(*dir);
      if (!moved) {
        failed = moved.error();
        return false;
      }
      outcome.archived = *moved;
      if (*moved == 0) return true;
      auto aside = keep_archive(home, id, *dir, kept);
      if (!aside) failed = aside.error();
      return aside.has_value();
    };
    PerchRemovalResult removal = remove_perch_dir_after(*dir, home.vynery, keep_messages);
    // Has to come before the clean-up below, which would delete the copy although the perch is
    // already gone from its path.
    if (removal.outcome != PerchRemoval::Removed && kept && !path_exists(*dir)) {
      // Moved aside but not wholly deleted: the copy is where its messages are now.
      return std::unexpected(Error::io("the perch of " + std::string(id) +
                                       " was moved aside but not wholly deleted; its messages "
                                       "are kept in " +
                                       platform::path_text_lossy(*kept)));
    }
    if (removal.outcome != PerchRemoval::Removed) {
      // The perch stays, its messages pending in its spool: the archive's copies go again.
      drop_copy(kept);
      (void)drop_undelivered(*dir);
    }
    if (removal.outcome == PerchRemoval::HoldsMessages) {  // its nested perches' messages
      outcome.status = ForgetStatus::HoldsMessages;
      outcome.pending = removal.pending;
      return outcome;
    }
    // The callback's own error says more than the removal's outcome, so it is reported first.
    if (failed) return std::unexpected(*failed);
    if (removal.outcome != PerchRemoval::Removed) {
      return std::unexpected(removal_error(id, removal.outcome));
    }
    if (kept) outcome.archive = platform::path_text_lossy(*kept);
  }
  (void)remove_agent(id, home.vynery);
  forget_session(home, id);
  return outcome;
}

// Both counts are written whatever the status, and `archive` is null unless a forced forget kept a
// copy. Forcing out bob with three pending messages gives status "forgotten", pending 0, archived
// 3 and the path.
std::string serialize(const ForgetOutcome& outcome) {
  const char* status = outcome.status == ForgetStatus::Forgotten ? "forgotten"
                       : outcome.status == ForgetStatus::InUse   ? "in_use"
                                                                 : "holds_messages";
  JsonWriter json;
  json.begin_object().key("id").text(outcome.id).key("status").text(status);
  json.key("pending").signed_number(outcome.pending);
  json.key("archived").signed_number(outcome.archived).key("archive");
  if (outcome.archive) {
    json.text(*outcome.archive);
  } else {
    json.null();
  }
  json.end_object();
  return json.take();
}

}  // namespace vyn
