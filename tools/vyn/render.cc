#include "render.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace vyn::cli {

namespace {

// Width on screen, counted in code points: ids and details may hold non-ASCII letters, and
// a byte count would push their columns out of line.
std::size_t display_width(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  out.append(width - std::min(width, display_width(text)), ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  return std::string(width - std::min(width, display_width(text)), ' ') + std::string(text);
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

// The rows the doctor repairs when run with --fix. Most say so in their detail ("pass --fix
// to GC", "run --fix to prune"); dead wrapper pid files, stale ready markers and stale
// registry rows are repaired too but their details do not mention it.
bool is_fixable_warning(const DoctorCheck& check) {
  if (check.status != "warn") return false;
  return check.detail.find("--fix") != std::string::npos || check.name.starts_with("pid:") ||
         check.name == "registry" || check.detail.starts_with("stale (");
}

struct Mark {
  const char* text;
  const char* colour;  // ANSI SGR sequence
};

Mark mark_of(std::string_view status) {
  if (status == "pass") return {"pass", "\x1b[32m"};
  if (status == "warn") return {"warn", "\x1b[33m"};
  if (status == "fail") return {"FAIL", "\x1b[1;31m"};
  return {"????", ""};
}

std::string colourise(const Mark& mark, bool colour) {
  if (!colour || *mark.colour == '\0') return mark.text;
  return std::string(mark.colour) + mark.text + "\x1b[0m";
}

}  // namespace

std::string render_send(const SendOutcome& outcome) {
  switch (outcome.status) {
    case SendStatus::Sent:
      return "sent to " + outcome.target + "\n";
    case SendStatus::Queued:
      return "queued for " + outcome.target + " (not listening; it picks the message up later)\n";
    case SendStatus::NoPerch:
      return "no perch for " + outcome.target + ", nothing sent\n";
    case SendStatus::EmptyMessage:
      return "empty message, nothing sent to " + outcome.target + "\n";
  }
  return outcome.target + "\n";
}

std::string render_list(const ListOutcome& outcome) {
  std::vector<const PerchInfo*> rows;
  for (const auto& info : outcome.online) rows.push_back(&info);
  for (const auto& info : outcome.offline) rows.push_back(&info);
  if (rows.empty()) return "no perches\n";

  const std::vector<std::string> header{"ID", "STATE", "PENDING", "ONLINE", "LIVE"};
  std::vector<std::vector<std::string>> cells{header};
  for (const auto* info : rows) {
    cells.push_back({info->id, info->state, std::to_string(info->pending), yes_no(info->online),
                     yes_no(info->is_live)});
  }
  std::vector<std::size_t> widths(header.size(), 0);
  for (const auto& line : cells) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      widths[i] = std::max(widths[i], display_width(line[i]));
    }
  }

  std::string out;
  for (const auto& line : cells) {
    std::string text = pad_right(line[0], widths[0]) + "  " + pad_right(line[1], widths[1]) +
                       "  " + pad_left(line[2], widths[2]) + "  " +
                       pad_right(line[3], widths[3]) + "  " + line[4];
    out += text + "\n";
  }
  return out;
}

std::string render_stop(const StopOutcome& outcome) {
  std::string ids;
  for (const auto& id : outcome.stopped) ids += (ids.empty() ? "" : ", ") + id;
  if (ids.empty()) ids = "nothing";
  return "stopped " + ids + " (" + word(outcome.mode) + ")\n";
}

std::string render_doctor(const DoctorOutcome& outcome, bool fixed, bool colour) {
  std::size_t name_width = 0;
  for (const auto& check : outcome.checks) {
    name_width = std::max(name_width, display_width(check.name));
  }

  std::string out;
  bool fixable = false;
  for (const auto& check : outcome.checks) {
    out += colourise(mark_of(check.status), colour) + "  " + pad_right(check.name, name_width) +
           "  " + check.detail + "\n";
    fixable = fixable || is_fixable_warning(check);
  }
  out += std::to_string(outcome.pass_count) + " pass, " + std::to_string(outcome.warn_count) +
         " warn, " + std::to_string(outcome.fail_count) + " fail\n";
  if (fixable && !fixed) out += "some warnings can be repaired: run `vyn doctor --fix`\n";
  return out;
}

}  // namespace vyn::cli
