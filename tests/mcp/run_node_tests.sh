#!/usr/bin/env bash
# Runs the Node tests of `vyn mcp` (tests/mcp/*.test.mjs) against the vyn executable given:
#   tests/mcp/run_node_tests.sh VYN
# Exits 77, which CTest takes as skipped, when node or the MCP SDK is missing: scripts/bootstrap
# installs node and npm, scripts/test the SDK (npm ci in tests/mcp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null; then
  echo "mcp node tests skipped: node is not installed (scripts/bootstrap installs it)"
  exit 77
fi
if [[ ! -d $here/node_modules/@modelcontextprotocol/sdk ]]; then
  echo "mcp node tests skipped: the MCP SDK is not installed (run npm ci in tests/mcp)"
  exit 77
fi
VYN_BIN=$1 exec node --test "$here/"
