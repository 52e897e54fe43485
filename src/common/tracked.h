// The tracked repository: a bare seed repository with one git worktree per agent ("a-<id>"
// branches) or project ("p-<id>"), under the tracked directory of the home.
//
// inspect_seed reports git's presence, the seed, each worktree's state and the orphaned
// worktrees; it only reads (git commands with a 500 ms limit each) and never fails: a git
// failure counts as empty output. It and nested_repos ensure the tracked directory of the
// home they are given, and create nothing else. The parsers are pure. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/home.h"

namespace vyn {

enum class WorktreeKind { Agent, Project, Bare };

struct WorktreeState {
  enum class Kind { Clean, Dirty, Local };
  Kind kind = Kind::Clean;
  std::uint64_t count = 0;  // modified entries (Dirty) or local commits (Local)
};

struct WorktreeReport {
  WorktreeKind kind;
  std::string id;
  std::string branch;
  WorktreeState state;
};

struct SeedReport {
  std::vector<WorktreeReport> worktrees;
  std::vector<std::string> orphans;
  bool initialized = false;
  bool git_missing = false;
};

struct WorktreeEntry {
  std::string path;
  std::optional<std::string> branch;
  bool bare = false;
  bool prunable = false;
};

SeedReport inspect_seed(const Home& home);
// The git repositories among the directories of <tracked>/agents, then <tracked>/projects.
std::vector<std::filesystem::path> nested_repos(const Home& home);
std::vector<WorktreeEntry> parse_worktree_list(std::string_view text);
std::optional<std::pair<WorktreeKind, std::string>> parse_agent_branch(std::string_view branch);
std::vector<std::string> parse_prune_dry_run(std::string_view text);

}  // namespace vyn
