/*
 * Works out which agent a host process and its session stand for, and records the answer for later
 * lookups. claim_session_agent does this under the session cache's lock: it chooses an id from the
 * clues, else the project's last idle agent, else a new one, then writes the perch record, the
 * host file and finally the session line. Holding the lock from the choice to the last write lets
 * the next starter see the perch this one made. resolve_agent later finds the agent again through
 * the session cache or the perch records. claim_server_agent takes the same path without a
 * session.
 */
#include "vyn/host_session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/id_case.h"
#include "common/liveness.h"
#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/perch_record.h"
#include "common/perch_walk.h"
#include "common/record_file.h"
#include "common/registry.h"
#include "common/shared_file.h"
#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/file_io.h"
#include "platform/file_mode.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/replace_file.h"
#include "vyn/agent_id.h"
#include "vyn/display.h"
#include "vyn/errors.h"
#include "vyn/presence.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_PROJECT_PART = 24;
// Bounds the search in new_agent_id, which then fails with an error instead of looping on.
constexpr int NEW_ID_TRIES = 64;

// Lowercases before it strips the suffix, so "PowerShell.EXE" matches too. The cast to unsigned
// char is needed because std::tolower is undefined for negative values.
bool is_shell(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  static constexpr std::array<std::string_view, 8> SHELLS{"sh",   "bash", "dash",       "zsh",
                                                          "fish", "cmd",  "powershell", "pwsh"};
  return std::find(SHELLS.begin(), SHELLS.end(), name) != SHELLS.end();
}

// The session cache holds one `session<TAB>id` line per session; any of these characters in a
// session id would break that form.
bool holds_line_break_or_tab(std::string_view text) {
  return text.find_first_of("\t\r\n") != std::string_view::npos;
}

// A record's pid, when it is a number.
std::optional<std::uint32_t> numeric_pid(const PidValue& pid) {
  if (auto number = std::get_if<std::uint32_t>(&pid)) return *number;
  return std::nullopt;
}

// Turns a directory name into the first part of an id: "My App (v2)" becomes "my-app--v2-" and,
// once trimmed, "my-app--v2". The length cap applies before the trimming, so the result can be
// shorter than the cap. A name with nothing left, such as "...", gives "agent".
std::string project_part(std::string_view project) {
  std::string part;
  for (unsigned char c : project) {
    if (part.size() == MAX_PROJECT_PART) break;
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      part.push_back(static_cast<char>(std::tolower(c)));
    } else {
      part.push_back('-');
    }
  }
  auto first = part.find_first_not_of("-.");
  part = first == std::string::npos ? std::string() : part.substr(first);
  while (!part.empty() && (part.back() == '-' || part.back() == '.')) part.pop_back();
  return part.empty() ? std::string("agent") : part;
}

// An id whose perch cannot be resolved counts as taken, and so does one with a case twin, which
// record_host_agent would refuse later.
bool is_unused(const Home& home, std::string_view id) {
  if (!is_creatable_agent_id(id) || is_nested(infer_kind(id))) return false;
  auto perch = resolve_perch(home, id);
  return perch && !path_exists(perch->dir) && !case_twin(home, id);
}

// Whether the record is the agent of the host `host_pid`: the session-start hook's record
// names the host as its process; once the host's MCP server listens as the agent, its record
// names the host as its parent, with the session the hook recorded. A server the host started
// with an id of its own (--id) has no such session and is not the host's agent.
bool names_host(const Home& home, const InfoJson& record, std::uint32_t host_pid) {
  // A pid that is not a number yields an empty optional, which equals no host_pid, so the test
  // moves on to the parent.
  if (numeric_pid(record.pid) == host_pid) return true;
  return record.parent_pid == host_pid && session_agent(home, record.session_id) == record.vyn_id;
}

}  // namespace

// Looks through one shell at most. If host 500 runs bash 620 and bash runs this process, the
// answer is 500. When the shell's own parent is 0 or 1 there is no host above it to name, and the
// shell's pid is returned.
std::optional<std::uint32_t> host_process() {
  auto parent = platform::parent_pid();
  if (!parent) return std::nullopt;
  auto entry = platform::process_entry(*parent);
  if (entry && is_shell(entry->name) && entry->parent > 1) return entry->parent;
  return parent;
}

// The last matching line wins, and lines with an invalid id are passed over. A cache that cannot
// be read or is not UTF-8 counts as holding no session.
std::optional<std::string> session_agent(const Home& home, std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  auto text = read_file(session_cache_path(home));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::optional<std::string> found;
  for (auto line : split_lines(*text)) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos || line.substr(0, tab) != session_id) continue;
    auto id = line.substr(tab + 1);
    if (is_valid_perch_id(id)) found = std::string(id);
  }
  return found;
}

namespace {

// Both values are checked before they go into the tab-separated cache. The refusal shows them
// escaped, since a refused session id may hold control characters.
Result<void> check_session_line(std::string_view session_id, std::string_view id) {
  if (!is_creatable_agent_id(id)) return std::unexpected(invalid_agent_id(id));
  if (session_id.empty() || holds_line_break_or_tab(session_id)) {
    return std::unexpected(Error::usage("cannot record session \"" + terminal_safe(session_id) +
                                        "\" for " + terminal_safe(id)));
  }
  return {};
}

// With the cache's lock held.
Result<void> write_session_line(const fs::path& cache, std::string_view session_id,
                                std::string_view id) {
  // Rebuilds the whole file: other lines are carried over, including those without a tab, this
  // session's old line is left out and the new one goes last. A session thus ends up with a single
  // line.
  std::string kept;
  if (auto text = read_file(cache); text && is_valid_utf8(*text)) {
    for (auto line : split_lines(*text)) {
      auto tab = line.find('\t');
      if (tab != std::string_view::npos && line.substr(0, tab) == session_id) continue;
      kept.append(line).push_back('\n');
    }
  }
  kept.append(session_id).append("\t").append(id).push_back('\n');
  // A link planted at the cache's name is replaced, never written through.
  return replace_shared_file(cache, kept, platform::LinkAtPath::ReplaceIt);
}

}  // namespace

// Checks its arguments before it creates or locks anything. Not for use inside
// claim_session_agent, which already holds this lock and calls write_session_line directly.
Result<void> remember_session(const Home& home, std::string_view session_id, std::string_view id) {
  if (auto checked = check_session_line(session_id, id); !checked) return checked;
  ensure_vynery(home);
  const fs::path cache = session_cache_path(home);
  auto lock = lock_shared_file(cache, SESSION_CACHE_LOCK_WAIT);
  if (!lock) return std::unexpected(lock.error());
  return write_session_line(cache, session_id, id);
}

// Of several records that name the host, the one started last wins; on equal times the first one
// found stays. Directories without a readable record are skipped.
std::optional<HostAgent> agent_of_host(const Home& home, std::uint32_t host_pid) {
  auto dirs = perch_directories(home.vynery);
  if (!dirs) return std::nullopt;
  std::optional<InfoJson> newest;
  for (const auto& dir : *dirs) {
    auto record = load_info_json(dir);
    if (!record) continue;
    if (!is_valid_perch_id(record->vyn_id) || !names_host(home, *record, host_pid)) continue;
    if (!newest || record->started > newest->started) newest = std::move(record);
  }
  if (!newest) return std::nullopt;
  return HostAgent{newest->vyn_id, newest->session_id};
}

namespace {

// Whether the host's earlier agent may be this one: always but at the start of a session that
// did not go on in the same host process.
bool host_may_name_agent(const AgentClues& clues) {
  // No source means the caller is not at a session start. "clear" and "compact" go on in the same
  // host process, while "startup" must not inherit the agent of an earlier session.
  if (!clues.starting_source) return true;
  return *clues.starting_source == "clear" || *clues.starting_source == "compact";
}

}  // namespace

// Goes from the most explicit clue to the weakest: a given id, the environment, the session cache,
// the host's record. The first two are returned as they stand, unchecked, so callers have to
// validate them. Only the host's record brings a session id along.
std::optional<ResolvedAgent> resolve_agent(const Home& home, const AgentClues& clues) {
  if (clues.given && !clues.given->empty()) return ResolvedAgent{*clues.given, std::nullopt};
  if (clues.environment && !clues.environment->empty()) {
    return ResolvedAgent{*clues.environment, std::nullopt};
  }
  if (auto id = session_agent(home, clues.session_id)) return ResolvedAgent{*id, std::nullopt};
  if (clues.host_pid && host_may_name_agent(clues)) {
    if (auto found = agent_of_host(home, *clues.host_pid)) {
      return ResolvedAgent{std::move(found->id), std::move(found->session_id)};
    }
  }
  return std::nullopt;
}

// Nothing is reserved here: the id stays free until record_host_agent creates its perch.
// claim_session_agent therefore holds the cache's lock across both steps.
Result<std::string> new_agent_id(const Home& home, std::string_view project) {
  const std::string stem = project_part(project);
  for (int attempt = 0; attempt < NEW_ID_TRIES; ++attempt) {
    std::string id = stem + "-" + platform::random_hex(2);
    if (is_unused(home, id)) return id;
  }
  return std::unexpected(Error::failed("cannot find an unused agent id for " + stem));
}

Result<void> record_host_agent(const Home& home, std::string_view id, std::uint32_t host_pid,
                               std::string_view session_id, std::string_view cwd) {
  if (!is_creatable_agent_id(id)) return std::unexpected(invalid_agent_id(id));
  auto perch = perch_for_stores(home, id);
  if (!perch) return std::unexpected(perch.error());
  // Refused before anything is created, so a twin leaves no directory behind.
  if (auto allowed = refuse_case_twin(home, perch->id); !allowed) return allowed;
  // A live listener elsewhere owns the record, so this reports success and leaves it as it is.
  if (other_live_listener(home, id)) return {};
  ensure_layout(home);
  if (auto ec = platform::create_private_directories(perch->dir)) {
    return std::unexpected(
        Error::io("cannot create the perch of " + perch->id + ": " + ec.message()));
  }
  InfoJson record = own_perch_record(perch->id, HOOK_MODE, perch->dir, std::string(session_id));
  // own_perch_record fills in the calling process; the record has to name the host instead, so
  // that names_host matches on the pid alone. The parent is cleared, as it would belong to the
  // caller.
  record.pid = host_pid;
  record.parent_pid = std::nullopt;
  if (!cwd.empty()) record.cwd = std::string(cwd);
  return write_info_json(perch->dir, record);
}

// Only the first line counts. A missing file and an empty first line both give nothing, so a
// returned name is never empty.
std::optional<std::string> perch_host(const fs::path& perch_dir) {
  auto text = read_file(host_path(perch_dir));
  if (!text) return std::nullopt;
  auto lines = split_lines(*text);
  if (lines.empty() || lines.front().empty()) return std::nullopt;
  return std::string(lines.front());
}

namespace {

// Whether two working directories, as a host and a server name them, are one project: the
// same text, the same path once normalised, or the same directory reached by both.
bool same_project(std::string_view recorded, std::string_view cwd) {
  // The text comparisons come first because they need no disk: "/a/b/../c" and "/a/c" already
  // match once normalised. fs::equivalent settles links, and its failure, as for a directory that
  // is gone, counts as a different project.
  if (recorded == cwd) return true;
  const fs::path a = platform::path_from_utf8(recorded).lexically_normal();
  const fs::path b = platform::path_from_utf8(cwd).lexically_normal();
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

// Picks, among the idle top-level agents of this project and host, the one seen last. Since
// perch_host never returns an empty name, an empty `host` matches no perch, and the caller goes on
// to a new id.
std::optional<std::string> last_project_agent(const Home& home, std::string_view cwd,
                                              std::string_view host) {
  if (cwd.empty()) return std::nullopt;
  auto dirs = perch_directories(home.vynery);
  if (!dirs) return std::nullopt;
  struct Candidate {
    std::string id;
    fs::file_time_type seen;
  };
  std::optional<Candidate> best;
  for (const auto& dir : *dirs) {
    if (is_nested_dir(dir)) continue;
    auto record = load_info_json(dir);
    if (!record || !record->cwd || !same_project(*record->cwd, cwd)) continue;
    if (perch_host(dir) != host) continue;
    const std::string id = platform::path_text_lossy(dir.filename());
    // The record must name the very directory it lies in; one that carries another agent's id is
    // passed over.
    if (record->vyn_id != id || !is_creatable_agent_id(id)) continue;
    if (agent_in_use(home, dir, id)) continue;
    // A perch with no last-seen time sorts behind all that have a later one. Ties go to the
    // smaller id, so the choice does not hang on the order in which directories are listed.
    const fs::file_time_type seen = perch_last_seen(dir).value_or(fs::file_time_type::min());
    if (!best || seen > best->seen || (seen == best->seen && id < best->id)) {
      best = Candidate{id, seen};
    }
  }
  if (!best) return std::nullopt;
  return std::move(best->id);
}

namespace {

// The id a starting session takes, with the session cache's lock held.
Result<std::string> choose_session_agent(const Home& home, const SessionStart& start) {
  // A session already tied to an agent keeps it. Otherwise the project's last agent is taken up
  // again, and only then is an id made from the directory's name: "/work/site" gives the stem
  // "site", an empty cwd gives "agent".
  if (auto resolved = resolve_agent(home, start.clues)) return std::move(resolved->id);
  if (auto again = last_project_agent(home, start.cwd, start.host)) return std::move(*again);
  return new_agent_id(home,
                      platform::path_text_lossy(platform::path_from_utf8(start.cwd).filename()));
}

Result<void> write_host_file(const fs::path& perch_dir, std::string_view host) {
  // An unknown host leaves an earlier host file as it is, and an unchanged name is not written
  // again.
  if (host.empty() || perch_host(perch_dir) == host) return {};
  if (auto ec = platform::replace_file(host_path(perch_dir), std::string(host) + "\n",
                                       platform::LinkAtPath::ReplaceIt)) {
    return std::unexpected(Error::io(
        "cannot write " + platform::path_text_lossy(host_path(perch_dir)) + ": " + ec.message()));
  }
  return {};
}

}  // namespace

// The order of steps matters. The session id is checked before the perch is made, so an unfit one
// leaves no perch behind; the session line is written last, so the cache does not tie the session
// to an agent whose record failed. The lock is held until the function returns.
Result<std::string> claim_session_agent(const Home& home, const SessionStart& start) {
  ensure_vynery(home);
  const fs::path cache = session_cache_path(home);
  auto lock = lock_shared_file(cache, SESSION_CACHE_LOCK_WAIT);
  if (!lock) return std::unexpected(lock.error());
  auto id = choose_session_agent(home, start);
  if (!id) return id;
  const std::string& session_id = start.clues.session_id;
  if (!session_id.empty()) {
    if (auto checked = check_session_line(session_id, *id); !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (auto recorded = record_host_agent(home, *id, start.host_pid, session_id, start.cwd);
      !recorded) {
    return std::unexpected(recorded.error());
  }
  if (auto perch = perch_for_stores(home, *id)) {
    if (auto written = write_host_file(perch->dir, start.host); !written) {
      return std::unexpected(written.error());
    }
  }
  if (!session_id.empty()) {
    if (auto kept = write_session_line(cache, session_id, *id); !kept) {
      return std::unexpected(kept.error());
    }
  }
  return id;
}

// Matches anywhere in the name, ignoring case, so "Claude Code" gives "claude". The first host in
// the list wins if several match, and an unknown client gives an empty string.
std::string host_of_client(std::string_view client_name) {
  std::string name(client_name);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view host : {"claude", "codex", "gemini"}) {
    if (name.find(host) != std::string::npos) return std::string(host);
  }
  return {};
}

// Leaves the session id unset, so claim_session_agent writes no session line. If the working
// directory cannot be read, cwd stays empty; the project search is then skipped and the new id
// starts with "agent".
Result<std::string> claim_server_agent(const Home& home, std::string_view host,
                                       std::uint32_t host_pid) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  SessionStart start;
  start.clues.starting_source = "startup";  // the host's earlier agents were looked for already
  start.cwd = ec ? std::string() : platform::path_text_lossy(cwd);
  start.host = std::string(host);
  start.host_pid = host_pid;
  return claim_session_agent(home, start);
}

// Removes the ready file and the registry row but leaves the perch directory itself in place. Best
// effort: an id that does not resolve is ignored, and failures are not reported.
void take_offline(const Home& home, std::string_view id) {
  auto perch = perch_for_stores(home, id);
  if (!perch) return;
  std::error_code ignored;
  fs::remove(ready_path(perch->dir), ignored);
  (void)remove_agent(id, home.vynery);
}

}  // namespace vyn
