/*
 * Turns finished outcomes into text or JSON and returns it; nothing here prints or changes an
 * outcome. The tabular renderings work in two passes: escape and measure the cells first, then pad
 * them to the widest, because padding only lines up when the measured text is the shown text. Some
 * functions build on another's output: the history entry rewrites the line render_message made,
 * and the stop report extends the stop outcome's text and JSON. Those pairs depend on each other's
 * exact wording or shape, so change them together. No state is kept between calls, so their order
 * does not matter.
 */
#include "render.h"

#include "agent_text.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "vyn/display.h"

namespace vyn::cli {

namespace {

const char* yes_no(bool value) { return value ? "yes" : "no"; }

// Both pointers refer to string literals, so a Mark can be copied and returned freely.
struct Mark {
  const char* text;
  const char* colour;  // ANSI SGR sequence
};

// Each mark is four characters wide, which is why render_doctor prints it without padding; a
// longer one would push the name column out of line.
Mark mark_of(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass: return {"pass", "\x1b[32m"};
    case CheckStatus::Warn: return {"warn", "\x1b[33m"};
    case CheckStatus::Fail: return {"FAIL", "\x1b[1;31m"};
  }
  // Reached only by a value outside the enumerators; the empty colour makes colourise leave it
  // plain.
  return {"????", ""};
}

std::string colourise(const Mark& mark, bool colour) {
  // An empty colour also skips the reset sequence. The pointer is dereferenced, so a mark without
  // a colour needs "" and not null.
  if (!colour || *mark.colour == '\0') return mark.text;
  return std::string(mark.colour) + mark.text + "\x1b[0m";
}

}  // namespace

std::string render_send(const SendOutcome& outcome) {
  const std::string target = terminal_safe(outcome.target);
  // A remote detail counts only for Sent and Queued, and there it wins over the ring_waits wording
  // below. With the other statuses it is dropped and the switch decides the text.
  if (outcome.remote_detail && outcome.status == SendStatus::Sent) {
    return "sent to " + target + " (" + terminal_safe(*outcome.remote_detail) + ")\n";
  }
  if (outcome.remote_detail && outcome.status == SendStatus::Queued) {
    return "queued for " + target + " (" + terminal_safe(*outcome.remote_detail) + ")\n";
  }
  switch (outcome.status) {
    case SendStatus::Sent: return "sent to " + target + "\n";
    case SendStatus::Queued:
      if (outcome.ring_waits) {
        return "queued for " + target +
               ", whose vyn ring is waiting for your answer: it takes "
               "the message at once\n";
      }
      return "queued for " + target + " (not listening; it picks the message up later)\n";
    case SendStatus::NoPerch:
      if (outcome.case_twin) {
        return "no perch for " + target + " (did you mean " + terminal_safe(*outcome.case_twin) +
               "?)\n";
      }
      return "no perch for " + target + ", nothing sent\n";
    case SendStatus::EmptyMessage: return "empty message, nothing sent to " + target + "\n";
  }
  return target + "\n";
}

// The empty map means no agent has a status, so the table has no STATUS column.
std::string render_list(const ListOutcome& outcome) { return render_list(outcome, {}); }

std::string render_list(const ListOutcome& outcome,
                        const std::map<std::string, std::string, std::less<>>& statuses) {
  // The rows point into `outcome` rather than copying it, and the order of these two loops is the
  // order of the table.
  std::vector<const PerchInfo*> rows;
  for (const auto& info : outcome.online) rows.push_back(&info);
  for (const auto& info : outcome.offline) rows.push_back(&info);
  if (rows.empty()) return "no perches\n";

  // The STATUS column only when an agent has set one, so the table stays as it was otherwise.
  const bool with_status = !statuses.empty();
  std::vector<std::string> header{"ID", "STATE", "PENDING", "ONLINE", "LIVE"};
  if (with_status) header.push_back("STATUS");
  // The header is the first row of cells, so its words count towards the column widths.
  std::vector<std::vector<std::string>> cells{header};
  for (const auto* info : rows) {
    cells.push_back({terminal_safe(info->id), terminal_safe(state_text(*info)),
                     std::to_string(info->pending), yes_no(info->online), yes_no(info->is_live)});
    if (with_status) {
      // The lookup uses the raw id, since the escaped form may differ from the map's key. An agent
      // without a status still gets an empty cell, because line[5] is read for each row, the
      // header included.
      auto status = statuses.find(info->id);
      cells.back().push_back(status == statuses.end() ? "" : terminal_safe(status->second));
    }
  }
  std::vector<std::size_t> widths(header.size(), 0);
  for (const auto& line : cells) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Widths are in display columns, not bytes. Under the header "ID", the ids "bob" and "alice"
      // give 2, then 3, then 5.
      widths[i] = std::max(widths[i], display_width(line[i]));
    }
  }

  std::string out;
  for (const auto& line : cells) {
    // PENDING alone is padded on the left, so that its numbers line up at their last digit.
    std::string text = pad_right(line[0], widths[0]) + "  " + pad_right(line[1], widths[1]) + "  " +
                       pad_left(line[2], widths[2]) + "  " + pad_right(line[3], widths[3]) + "  ";
    // LIVE is padded only when STATUS follows it. An empty status leaves that padding at the end
    // of the line, and the loop below strips it.
    text += with_status ? pad_right(line[4], widths[4]) + "  " + line[5] : line[4];
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  return out;
}

std::string left_out_note(std::size_t left_out) {
  if (left_out == 0) return "";
  const auto n = static_cast<std::int64_t>(left_out);
  return count_of(n, "agent") + " offline for more than 7 days " + std::string(is_or_are(n)) +
         " not shown (vyn list --all)\n";
}

bool found_nothing_to_stop(const StopPlan& plan) {
  // A plan for several perches, or for none, is not a single stop, so it never counts as a
  // mistyped id; the check also makes front() valid. An entry without a perch but with a pid still
  // has a process to end.
  if (plan.perches.size() != 1) return false;
  const StopPlanEntry& entry = plan.perches.front();
  return entry.action == StopPlanEntry::Action::None && !entry.pid;
}

std::string render_stop(const StopOutcome& outcome, const StopPlan* before) {
  std::string ids;
  for (const auto& id : outcome.stopped) ids += (ids.empty() ? "" : ", ") + terminal_safe(id);
  if (ids.empty()) ids = "nothing";
  // This wording replaces the joined ids altogether. With a null `before`, an empty list reads
  // "stopped nothing" and the mode instead.
  if (before && found_nothing_to_stop(*before)) {
    return "no perch for " + terminal_safe(before->perches.front().id) +
           " and nothing running: nothing stopped\n";
  }
  return "stopped " + ids + " (" + word(outcome.mode) + ")\n";
}

std::string render_stop(const StopReport& report, const StopPlan* before) {
  std::string out;
  // The outcome's line is left out only when nothing was stopped and some agent was taken offline;
  // otherwise "stopped nothing" would stand above lines that say what was done.
  if (!report.outcome.stopped.empty() || report.offline.empty()) {
    out = render_stop(report.outcome, before);
  }
  for (const auto& id : report.offline) {
    const std::string shown = terminal_safe(id);
    out += "took " + shown +
           " offline: a coding-agent host serves it, and its session and "
           "server go on (the server comes back online at its next tool call); "
           "'vyn stop --force " +
           shown + "' ends them\n";
  }
  return out;
}

std::string serialize_stop(const StopReport& report) {
  std::string json = serialize(report.outcome);
  if (report.offline.empty()) return json;
  // The replace handler puts U+FFFD where an id is not valid UTF-8; the default handler would make
  // dump throw.
  const std::string offline =
      nlohmann::json(report.offline).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Splicing needs serialize to end exactly at that brace and to have written at least one member,
  // as a comma follows: {"a":1} becomes {"a":1,"offline":["bob"]}.
  json.pop_back();  // the outcome object's closing brace
  return json + ",\"offline\":" + offline + "}";
}

std::string render_stop_plan(const StopPlan& plan) {
  if (plan.perches.empty()) return "dry run: no perches, nothing would be stopped\n";
  std::size_t id_width = 0;
  for (const auto& entry : plan.perches) {
    id_width = std::max(id_width, display_width(terminal_safe(entry.id)));
  }
  std::string out = "dry run (" + std::string(word(plan.mode)) + "): nothing has been changed\n";
  for (const auto& entry : plan.perches) {
    std::string what;
    // The process part comes before the perch part: pid 42 with Clear reads "terminate pid 42,
    // clear its markers".
    if (entry.pid) what = "terminate pid " + std::to_string(*entry.pid) + ", ";
    switch (entry.action) {
      case StopPlanEntry::Action::None: what += "no perch"; break;
      case StopPlanEntry::Action::Clear: what += "clear its markers"; break;
      case StopPlanEntry::Action::Remove: what += "remove its perch"; break;
      case StopPlanEntry::Action::Keep:
        what += "keep its perch (it holds messages), clear its markers";
        break;
      case StopPlanEntry::Action::Offline:
        what += "take it offline, leave its host's session and server running";
        break;
    }
    // Without a pid, None reads "no perch, nothing running"; with one, the text above already
    // names the process.
    if (!entry.pid && entry.action == StopPlanEntry::Action::None) what += ", nothing running";
    out += "  " + pad_right(terminal_safe(entry.id), id_width) + "  " + what + "\n";
  }
  return out;
}

std::string render_doctor(const DoctorOutcome& outcome, bool fixed, bool colour,
                          bool problems_only) {
  std::vector<const DoctorCheck*> shown;
  for (const auto& check : outcome.checks) {
    if (!problems_only || check.status != CheckStatus::Pass) shown.push_back(&check);
  }
  // Only the shown rows are measured, so a long name on a hidden pass row does not widen the
  // column.
  std::size_t name_width = 0;
  for (const auto* check : shown) {
    name_width = std::max(name_width, display_width(terminal_safe(check->name)));
  }

  std::string out;
  for (const auto* check : shown) {
    out += colourise(mark_of(check->status), colour) + "  " +
           pad_right(terminal_safe(check->name), name_width) + "  " + terminal_safe(check->detail) +
           "\n";
  }
  // Searches all the checks, not just the shown ones, so `problems_only` changes neither this hint
  // nor the counts.
  bool fixable = std::any_of(outcome.checks.begin(), outcome.checks.end(),
                             [](const DoctorCheck& check) { return check.fixable; });
  out += std::to_string(outcome.pass_count) + " pass, " + std::to_string(outcome.warn_count) +
         " warn, " + std::to_string(outcome.fail_count) + " fail\n";
  if (fixable && !fixed) out += "some problems can be repaired: run `vyn doctor --fix`\n";
  return out;
}

// Built in one string reserved for the usual case: a body of megabytes is held once more,
// not three times over in the temporaries of concatenation.
std::string render_message(const Message& message, const std::vector<std::string>& notes) {
  // render_history_entry searches for the "#<id> <sender>: " part written here, so the two must
  // keep the same spelling.
  std::string out =
      shown_time(message.created_at) + "  #" + std::to_string(message.id) + " " +
      (message.from.empty() ? std::string("(no sender)") : terminal_safe(message.from)) + ": ";
  std::string_view rest = message.body;
  const auto lines = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n'));
  // Each line feed in the body gains four spaces of indent, and one more line feed ends the text:
  // "a\nbc" needs 4 + 4 + 1 = 9 bytes. Escapes and notes can need more, and then the string simply
  // grows.
  out.reserve(out.size() + rest.size() + 4 * lines + 1);
  // The body is cut at its line feeds before escaping, so they start indented lines instead of
  // going through append_terminal_safe. What follows the last one is appended after the loop.
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
    append_terminal_safe(out, rest.substr(0, end));
    out += "\n    ";
    rest.remove_prefix(end + 1);
  }
  append_terminal_safe(out, rest);
  out += '\n';
  for (const auto& note : notes) out += "  (" + note + ")\n";
  return out;
}

std::string render_history_entry(const HistoryEntry& entry, const std::vector<std::string>& notes) {
  if (!entry.sent) return render_message(entry.message, notes);
  Message shown = entry.message;
  std::string line = render_message(shown, notes);
  // render_message's "#4 <sender>: " becomes "sent #4 to <recipient> [<state>]: ".
  const std::string from = "#" + std::to_string(shown.id) + " " + terminal_safe(shown.from) + ": ";
  const std::string to = "sent #" + std::to_string(shown.id) + " to " + terminal_safe(entry.peer) +
                         " [" + entry.state + "]: ";
  // Only the first match is replaced, so when the message has a sender the header changes and the
  // same words in the body stay. If nothing matches, the line is returned as it was.
  if (auto at = line.find(from); at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

nlohmann::ordered_json history_entry_json(const HistoryEntry& entry) {
  using json = nlohmann::ordered_json;
  const Message& message = entry.message;
  // The keys come out in the order they are added here. Values go in raw, since display escapes
  // would change the data for a program that reads it.
  json shown{{"direction", entry.sent ? "sent" : "received"}, {"id", message.id}};
  // The peer is the other end in both directions; the key's name tells which end that is.
  shown[entry.sent ? "to" : "from"] = entry.peer;
  shown["body"] = message.body;
  shown["created_at"] = message.created_at;
  shown["state"] = entry.state;
  shown["key"] = message.key;
  shown["reply_to"] = message.links.reply_to.empty() ? json(nullptr) : json(message.links.reply_to);
  shown["thread"] = thread_of(message.key, message.links);
  return shown;
}

std::string render_ring(const RingOutcome& outcome) {
  const std::string target = terminal_safe(outcome.target);
  switch (outcome.status) {
    // A missing reply shows as an empty line.
    case RingStatus::SentAndReplied: return terminal_safe(outcome.reply.value_or("")) + "\n";
    case RingStatus::Queued: return "queued for " + target + " (not listening); no reply yet\n";
    case RingStatus::NoPerch: return "no perch for " + target + ", nothing sent\n";
    case RingStatus::EmptyMessage: return "empty message, nothing sent to " + target + "\n";
  }
  return target + "\n";
}

std::string render_whoami(const WhoamiOutcome& outcome) {
  // The words of list's ONLINE column: its LIVE column is the agent side's own state.
  const std::string id = terminal_safe(outcome.vyn_id);
  // Without a perch, is_live is not looked at.
  if (!outcome.has_perch)
    return id + " (no perch here: nothing has listened or received as " + id + ")\n";
  return id + (outcome.is_live ? " (online)\n" : " (offline)\n");
}

namespace {

// Each phrase ends in a space because render_setup puts the path straight after it. Removed means
// that the file stays without vyn's entries, Deleted that the file itself goes.
std::string change_words(FileChange change, bool dry_run) {
  switch (change) {
    case FileChange::Created: return dry_run ? "would create " : "created ";
    case FileChange::Updated: return dry_run ? "would update " : "updated ";
    case FileChange::Removed: return dry_run ? "would remove vyn from " : "removed vyn from ";
    case FileChange::Deleted: return dry_run ? "would delete " : "deleted ";
    case FileChange::Unchanged: break;
  }
  return "unchanged ";
}

// Each line of `text` line-safe (a file's backslashes are its own), its line feed kept.
std::string line_safe_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // Clamping to the size handles a last line without a line feed, which gains one here. For
    // "a\nb" the first pass takes "a" and drops 2 characters; the second finds no line feed, takes
    // "b" and drops min(2, 1) = 1, as remove_prefix must not go past the end.
    const std::size_t end = std::min(text.find('\n'), text.size());
    out += line_safe(text.substr(0, end)) + "\n";
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

}  // namespace

std::string render_setup(const SetupOutcome& outcome) {
  std::string out;
  for (const SetupFile& file : outcome.files) {
    out += change_words(file.change, outcome.dry_run) + line_safe(file.path);
    // A deleted file's backup is only mentioned as gone too, without a path; for any other change
    // the path tells the user where to find it.
    if (file.change == FileChange::Deleted) {
      out += " (setup had made it and nothing else was in it";
      out += file.backup ? "; its backup too)" : ")";
    } else if (file.backup) {
      out += " (backup " + line_safe(*file.backup) + ")";
    }
    out += "\n";
    if (file.diff) out += line_safe_lines(*file.diff);
  }
  return out;
}

}  // namespace vyn::cli
