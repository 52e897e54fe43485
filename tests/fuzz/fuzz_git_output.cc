// The parsers of git's output: the worktree list, the prune dry run, branch names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/tracked.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : vyn::parse_worktree_list(text)) {
    if (entry.branch) (void)vyn::parse_agent_branch(*entry.branch);
  }
  (void)vyn::parse_prune_dry_run(text);
  (void)vyn::parse_agent_branch(text);
  return 0;
}
