// The agent-host benchmarks (see mcp_bench.cc): tool calls through a running `vyn mcp`, and
// how soon an idle hook or an MCP `wait` wakes when a message comes. Each prints one
// `key=value` line per row; `vyn` is the path of the program under test.
#pragma once

#include <string>

namespace vyn::bench {

int mcp_calls(int rounds, const std::string& vyn);
int wake_ups(int rounds, const std::string& vyn);

}  // namespace vyn::bench
