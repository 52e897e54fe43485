/*
 * Keeps an agent's status as a small text file in its perch. Setting and asking by id both pass
 * through status_perch, which checks the id, finds the perch and requires its record; read_status
 * takes a directory and skips those checks. The same status_fault judges text before it is written
 * and again when it is read, so a file altered by other means is shown only if it still qualifies.
 */
#include "vyn/status.h"

#include <system_error>

#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/record_file.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/replace_file.h"
#include "platform/utf8.h"
#include "vyn/agent_id.h"
#include "vyn/display.h"

namespace vyn {

namespace fs = std::filesystem;

namespace {

// What a status may not hold: anything that would make it more than one plain line.
bool is_refused(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029;
}

// Nothing when the text is a status; else why not.
std::optional<std::string> status_fault(std::string_view text) {
  // Counts code points, not bytes: 200 times "é" is 400 bytes and still fits.
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto step = platform::next_code_point(text, at);
    if (!step.code_point) return "a status must be valid UTF-8";
    if (is_refused(*step.code_point)) {
      // The offending character is made harmless before it is quoted, or the error message would
      // itself send it to the terminal.
      return "a status is one line without control characters (it holds " +
             terminal_safe(platform::to_valid_utf8(text.substr(at, step.length))) + ")";
    }
    ++characters;
    at += step.length;
  }
  if (characters > STATUS_LIMIT) {
    return "a status is at most " + std::to_string(STATUS_LIMIT) + " characters (this one has " +
           std::to_string(characters) + ")";
  }
  return std::nullopt;
}

// The perch of the agent whose status is asked for: one that holds its record.
Result<fs::path> status_perch(const Home& home, std::string_view id) {
  if (id.empty()) {
    return std::unexpected(Error::usage("a status needs an agent id (set VYN, or give --from)"));
  }
  if (auto checked = check_sender_id(id); !checked) return std::unexpected(checked.error());
  auto perch = perch_for_stores(home, id);
  if (!perch) return std::unexpected(perch.error());
  // A directory without a record does not count as an agent's perch.
  if (!path_exists(info_json_path(perch->dir))) return std::unexpected(Error::no_perch(id));
  return perch->dir;
}

}  // namespace

Result<void> set_status(const Home& home, std::string_view id, std::string_view text) {
  auto perch = status_perch(home, id);
  if (!perch) return std::unexpected(perch.error());
  // Trimmed before it is judged, so "busy\n" is accepted while "a\nb" is refused.
  const std::string_view status = trim_unicode(text);
  if (auto fault = status_fault(status)) return std::unexpected(Error::usage(*fault));
  const fs::path file = status_path(*perch);
  std::error_code ec;
  // Clearing a status that was never set succeeds, as removing a missing file sets no error.
  if (status.empty()) {
    fs::remove(file, ec);
  } else {
    ec = platform::replace_file(file, std::string(status) + "\n", platform::LinkAtPath::ReplaceIt);
  }
  if (ec) {
    return std::unexpected(
        Error::io("cannot write " + platform::path_text_lossy(file) + ": " + ec.message()));
  }
  return {};
}

Result<std::optional<std::string>> agent_status(const Home& home, std::string_view id) {
  auto perch = status_perch(home, id);
  if (!perch) return std::unexpected(perch.error());
  return read_status(*perch);
}

std::optional<std::string> read_status(const fs::path& perch_dir) {
  auto text = read_file(status_path(perch_dir));
  if (!text) return std::nullopt;
  auto lines = split_lines(*text);
  if (lines.empty()) return std::nullopt;
  const std::string_view status = trim_unicode(lines.front());
  if (status.empty() || status_fault(status)) return std::nullopt;
  // Copied, because `status` is a view that must not outlive this function's locals.
  return std::string(status);
}

}  // namespace vyn
