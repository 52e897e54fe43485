#!/usr/bin/env bash
# Runs the Windows build's vyn.exe under Wine, in the prefix scripts/test-windows prepares, for
# the tests that take a vyn executable (VYN_BIN, tests/mcp/): they hand it only a minimal
# environment, so the Wine settings are made here. A Unix DWY_HOME becomes its Windows view.
set -euo pipefail
build=$(cd "$(dirname "$0")/../.." && pwd)/build-windows
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ${DWY_HOME-} == /* ]]; then export DWY_HOME="Z:${DWY_HOME//\//\\}"; fi
exec wine "$build/vyn.exe" "$@"
