/*
 * Turns the text that git commands print into a report on the seed repository and its worktrees.
 * inspect_seed first checks that git starts and that the seed has a HEAD, then passes the worktree
 * listing through parse_worktree_list, sorts the entries with parse_agent_branch and asks git
 * again for the state of each agent or project worktree. A dry-run prune adds orphan names the
 * listing did not give. nested_repos runs no git command of its own and looks for .git entries on
 * disk. The parsers copy what they return, so their results outlive the text.
 */
#include "common/tracked.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "common/git.h"
#include "common/path_probe.h"
#include "common/text.h"
#include "common/vynery.h"
#include "platform/paths.h"

namespace vyn {

namespace {

constexpr std::string_view HEADS_PREFIX = "refs/heads/";

// `text` without trailing Unicode white space.
std::string_view trim_end(std::string_view text) {
  // The trimmed view points into `text`, so its offset plus its size is the end to keep: "  ab "
  // gives 2 + 2 = 4 bytes, with the leading spaces left in place.
  auto trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// True when `text` starts with Unicode white space.
bool starts_with_space(std::string_view text) {
  auto trimmed = trim_unicode(text);
  // Text that is all white space trims to nothing, so only its own emptiness tells the two cases
  // apart; otherwise a moved start pointer shows that something was cut in front.
  return trimmed.empty() ? !text.empty() : trimmed.data() != text.data();
}

// Keeps empty parts and returns at least one: "a\n\nb" split at "\n" gives "a", "" and "b".
// `separator` must not be empty, or the loop would never advance. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

std::string git_output(const std::vector<std::string>& args) {
  // A failed git command reads as empty output (no worktrees, no changes, no commits): the
  // report is a best effort, and a missing git is told apart by inspect_seed's first command.
  return run_git(args, GIT_TIME_LIMIT).value_or(std::string());
}

std::uint64_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  // A final newline ends the last line and does not start another: "a\nb\n" counts 2, the same as
  // "a\nb".
  if (text.ends_with('\n')) text.remove_suffix(1);
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// An unsigned decimal with an optional '+'; nothing when anything else is there or it
// does not fit.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap: at 1844674407370955161 a next digit 5
    // still fits (UINT64_MAX), while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Uncommitted entries first; otherwise commits beyond the branch's first one.
WorktreeState worktree_state(const std::string& path) {
  // Any uncommitted entry settles the state, so Dirty hides local commits. When both commands
  // fail, both outputs read as empty and the state is Clean.
  auto modified = line_count(git_output({"-C", path, "status", "--porcelain"}));
  if (modified > 0) return {WorktreeState::Kind::Dirty, modified};

  // git ends the number with a newline, which parse_count would refuse; hence the trim.
  auto commits = parse_count(trim_unicode(git_output({"-C", path, "rev-list", "--count", "HEAD"})))
                     .value_or(0);
  // 4 commits give Local with 3, and 1 commit gives Clean. The test for 0 keeps the unsigned
  // subtraction from wrapping.
  auto local = commits > 0 ? commits - 1 : 0;
  if (local > 0) return {WorktreeState::Kind::Local, local};
  return {WorktreeState::Kind::Clean, 0};
}

// The last component of a worktree path as git printed it, when it is usable text.
std::optional<std::string> last_component(const std::string& path_text) {
  auto path = platform::path_from_utf8(path_text);
  // A path that ends in a separator has an empty filename; its parent then ends in the wanted
  // name.
  if (path.filename().empty()) path = path.parent_path();
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return platform::path_text(name);
}

void add_unique(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

SeedReport inspect_seed(const Home& home) {
  SeedReport report;
  auto version = run_git({"--version"}, GIT_TIME_LIMIT);
  // Only a git that could not be started counts as missing; after a timeout or another failure the
  // inspection goes on.
  if (!version && version.error().is(ErrorCode::SpawnFailed)) {
    report.git_missing = true;
    return report;
  }

  ensure_tracked(home);
  const auto seed = seed_dir(home);
  // Without a HEAD there is no seed to ask about, and the report goes back with `initialized`
  // still false.
  if (!path_exists(seed / "HEAD")) return report;
  auto seed_text = platform::path_text_lossy(seed);

  auto listing = git_output({"-C", seed_text, "worktree", "list", "--porcelain"});
  for (const auto& entry : parse_worktree_list(listing)) {
    // The order matters: a prunable entry becomes an orphan even when it has an agent branch, and
    // no git command is run in its directory. Entries with no branch, or with some other branch,
    // are left out.
    if (entry.bare) {
      report.worktrees.push_back({WorktreeKind::Bare, "", "", {}});
    } else if (entry.prunable) {
      if (auto name = last_component(entry.path)) report.orphans.push_back(*name);
    } else if (auto agent = entry.branch ? parse_agent_branch(*entry.branch) : std::nullopt) {
      // Cutting the prefix needs no check here, because parse_agent_branch accepts only branches
      // that start with it.
      auto branch = std::string_view(*entry.branch).substr(HEADS_PREFIX.size());
      report.worktrees.push_back(
          {agent->first, agent->second, std::string(branch), worktree_state(entry.path)});
    }
  }

  auto dry_run = git_output({"-C", seed_text, "worktree", "prune", "--dry-run", "--verbose"});
  // The prune may name a worktree the listing already marked prunable, so only new names are
  // added.
  for (const auto& name : parse_prune_dry_run(dry_run)) add_unique(report.orphans, name);

  report.initialized = true;
  return report;
}

std::vector<std::filesystem::path> nested_repos(const Home& home) {
  std::vector<std::filesystem::path> repos;
  const auto& tracked = ensure_tracked(home);
  for (const char* group : {"agents", "projects"}) {
    // With an error code the iterator does not throw: a group folder that cannot be opened skips
    // its loop, and the other group is still visited.
    std::error_code ec;
    std::filesystem::directory_iterator it(tracked / group, ec), end;
    // Unreadable folders and entries are skipped: the sync check lists the repositories it can see.
    for (; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      // Existence is enough for .git, since in a linked worktree it is a file and not a directory.
      if (vyn::is_directory(path) && path_exists(path / ".git")) repos.push_back(path);
    }
  }
  return repos;
}

std::vector<WorktreeEntry> parse_worktree_list(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops the "\r" of each "\r\n", so that a blank line between entries reads as "\n\n", the
    // separator used below.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified.push_back(text[i]);
  }

  std::vector<WorktreeEntry> entries;
  for (auto block : split(unified, "\n\n")) {
    WorktreeEntry entry;
    bool has_path = false;
    for (auto raw : split(block, "\n")) {
      if (raw.ends_with('\r')) raw.remove_suffix(1);
      auto line = trim_end(raw);
      if (line.empty()) continue;
      if (line.starts_with("worktree ")) {
        entry.path = std::string(line.substr(9));
        has_path = true;
      } else if (line.starts_with("branch ")) {
        entry.branch = std::string(line.substr(7));
      } else if (line == "bare") {
        entry.bare = true;
      } else if (line == "prunable" || line.starts_with("prunable ")) {
        entry.prunable = true;
      }
    }
    // Blocks without a path line, such as the empty one after the last blank line, yield no entry.
    if (has_path) entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::pair<WorktreeKind, std::string>> parse_agent_branch(std::string_view branch) {
  if (!branch.starts_with(HEADS_PREFIX)) return std::nullopt;
  auto rest = branch.substr(HEADS_PREFIX.size());
  // "refs/heads/a-bob" gives Agent and "bob"; "refs/heads/a-" has no id and gives nothing.
  if (rest.starts_with("a-")) {
    if (rest.size() == 2) return std::nullopt;
    return std::pair{WorktreeKind::Agent, std::string(rest.substr(2))};
  }
  if (rest.starts_with("p-") && rest.size() > 2)
    return std::pair{WorktreeKind::Project, std::string(rest.substr(2))};
  return std::nullopt;
}

std::vector<std::string> parse_prune_dry_run(std::string_view text) {
  constexpr std::string_view MARKER = "worktrees/";
  std::vector<std::string> names;
  for (auto raw : split(text, "\n")) {
    auto line = trim_unicode(raw);
    auto at = line.find(MARKER);
    if (at == std::string_view::npos || !line.starts_with("Removing")) continue;
    auto rest = line.substr(at + MARKER.size());
    // The name runs up to a colon or white space: "Removing worktrees/a-x: reason" gives "a-x".
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ':' && !starts_with_space(rest.substr(end))) ++end;
    if (end > 0) names.emplace_back(rest.substr(0, end));
  }
  return names;
}

}  // namespace vyn
