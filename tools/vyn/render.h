// What the vyn tool shows a person: one rendering per outcome, as text ready to print
// (every line ends with a line feed). The machine-readable form is the outcome's JSON
// (vyn::serialize); these are for reading at a glance. Every text that comes from the home
// (ids, states, details) is shown terminal-safe, and columns are aligned by display width.
// Pure functions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/message.h"
#include "common/outcomes.h"
#include "vyn/history.h"
#include "vyn/stop.h"

namespace vyn::cli {

// One line: sent, queued, no perch or empty message, and the target.
std::string render_send(const SendOutcome& outcome);

// A table (id, state, pending, online, live), online perches first; a single line when
// there are none.
std::string render_list(const ListOutcome& outcome);
// The same with a STATUS column of the agents' statuses (by id), when any has one.
std::string render_list(const ListOutcome& outcome,
                        const std::map<std::string, std::string, std::less<>>& statuses);
// The line after the table that says how many offline agents it leaves out; "" for none.
std::string left_out_note(std::size_t left_out);

// Whether a single stop's plan found neither a perch nor a process: a mistyped id, say.
bool found_nothing_to_stop(const StopPlan& plan);
// A history's message: a received one as render_message shows it; a sent one as
// "<time>  sent #4 to bob [shown]: <body>", its state in brackets, with its notes.
std::string render_history_entry(const HistoryEntry& entry, const std::vector<std::string>& notes);
// A history's message as JSON, for `history --json` and the MCP history tool: "direction"
// ("received" or "sent"), "id", "from" or "to", "body", "created_at", "state", "key",
// "reply_to" (null for none) and "thread".
nlohmann::ordered_json history_entry_json(const HistoryEntry& entry);

// The stopped ids and the mode; with `before`, the plan taken just before a single stop that
// found nothing to stop, says so instead.
std::string render_stop(const StopOutcome& outcome, const StopPlan* before);
// The same for `vyn stop`, with a line for each agent a host serves that it took offline.
std::string render_stop(const StopReport& report, const StopPlan* before);
// The report as JSON: the outcome's object, with "offline": [ids] added when there are any.
std::string serialize_stop(const StopReport& report);

// What a stop would do, perch by perch, for --dry-run.
std::string render_stop_plan(const StopPlan& plan);

// One line per check (status mark, name, detail), then the three counts, then a hint to
// re-run with --fix when `fixed` is false and a row is one the doctor can repair.
// `colour` adds ANSI colour to the marks; `problems_only` leaves out the pass rows.
std::string render_doctor(const DoctorOutcome& outcome, bool fixed, bool colour,
                          bool problems_only);

// One line per message, as recv, listen and history show it: time, id ("#31"), sender,
// body; the further lines of a body indented under it, then each of `notes` (display.h's
// message_notes) in parentheses on a line of its own. Control characters in the sender and
// the body are shown escaped.
std::string render_message(const Message& message, const std::vector<std::string>& notes = {});

// The reply, or why there is none: queued, no perch or empty message, and the target.
std::string render_ring(const RingOutcome& outcome);

// The agent's id and whether it is live.
std::string render_whoami(const WhoamiOutcome& outcome);

// One line per file: created, updated or removed vyn from it (with the backup), or unchanged.
// A dry run says what it would do and shows each change as a unified diff, its lines shown
// terminal-safe.
std::string render_setup(const SetupOutcome& outcome);

}  // namespace vyn::cli
