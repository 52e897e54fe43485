#!/usr/bin/env bash
# The README's quick start and install, as a newcomer types them: ./scripts/run (its cases
# against a throw-away home), then `cmake --install build-release --prefix P`, whose files
# install_test.sh checks, and the README's "Get two agents talking" (two_agents_test.sh).
# scripts/run builds what the install needs and nothing else, and prints no warning.
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! DWY_HOME=$work/home ./scripts/run >"$work/run.log" 2>&1; then
  cat "$work/run.log" >&2
  echo "FAIL: ./scripts/run failed" >&2
  exit 1
fi
# A user's build prints no warning: the compiler's and the linker's would show on every build.
if grep -i 'warning' "$work/run.log" >&2; then
  echo "FAIL: ./scripts/run printed warnings" >&2
  exit 1
fi
if ninja -C build-release -t targets all | grep -E '^(tests|bench)/' >&2; then
  echo "FAIL: ./scripts/run's build-release also builds the tests or the benchmarks" >&2
  exit 1
fi
tests/install/install_test.sh build-release 1
# Then "Get two agents talking", as written, with a stand-in for the coding-agent host.
exec tests/install/two_agents_test.sh build-release
