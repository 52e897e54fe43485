#!/usr/bin/env bash
# The README's "Get two agents talking", followed as written: its shell lines run in a
# throw-away HOME and DWY_HOME, and a stand-in for Claude Code (fake_host.mjs) does what the
# host does in between: a session in web/ and one in api/, whose agent lists the agents and
# sends web a note; web is shown it at its next prompt, and answers the person's own message
# to a `vyn listen` that the person left running.
#   two_agents_test.sh BUILD_DIR    (run from the repository root, after the build)
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
listener=
cleanup() {
  [[ -n $listener ]] && kill "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! command -v node >/dev/null; then
  echo "two agents test skipped: node is not installed (scripts/bootstrap installs it)"
  exit 0
fi

# The shell blocks of the section, one file each.
awk -v dir="$work" '
  /^## / { on = ($0 == "## Get two agents talking") }
  on && /^```sh$/ { block += 1; inside = 1; next }
  inside && /^```$/ { inside = 0; next }
  inside { print > (dir "/block" block) }' README.md
[[ -s $work/block1 && -s $work/block2 ]] || { echo "FAIL: the section's two shell blocks are gone" >&2; exit 1; }

export HOME=$work/home DWY_HOME=$work/dwy
mkdir -p "$HOME" "$work/api" "$work/web"
unset VYN CODEX_HOME
host() { node "$here/fake_host.mjs" "$@"; }

# Install and setup, as written (the build is there already: the quick start made it).
while IFS= read -r line; do
  [[ $line == ./scripts/* ]] && continue
  line=${line//build-release/$build}
  eval "$line" >>"$work/setup.log" 2>&1 || { cat "$work/setup.log" >&2; fail "'$line' failed"; }
done <"$work/block1"
[[ $(command -v vyn) == "$HOME/.local/bin/vyn" ]] || fail "vyn is not the installed one: $(command -v vyn)"
grep -q '^next: restart Claude Code' "$work/setup.log" || fail "setup named no next step"

# Claude Code restarted in two projects: each session learns its id.
web_start=$(host --cwd "$work/web" --session s-web)
web=$(grep -o 'You are agent web-[0-9a-f]*' <<<"$web_start" | cut -d' ' -f4) || true
[[ -n $web ]] || fail "the web session got no id: $web_start"
api_said=$(host --cwd "$work/api" --session s-api --call list '{}' \
  --call send "{\"to\":\"$web\",\"body\":\"/v1/users is now /v2/users\"}")
grep -q "Other agents online: $web\|^list: .*$web" <<<"$api_said" || fail "api does not see $web: $api_said"
grep -q "^send: \(sent\|queued\)" <<<"$api_said" || fail "api's send: $api_said"
web_prompt=$(host --cwd "$work/web" --session s-web --source resume --prompt next)
grep -q "/v1/users is now /v2/users" <<<"$web_prompt" || fail "web was not shown api's note: $web_prompt"

# The person's own loop, as written; the listener stays running, as in a terminal.
while IFS= read -r line; do
  line=${line//web-299e/$web}
  if [[ $line == "vyn listen" ]]; then
    vyn listen >"$work/listen.out" 2>&1 &
    listener=$!
    for _ in $(seq 100); do [[ -e $DWY_HOME/vynery/me/ready ]] && break; sleep 0.1; done
  else
    eval "$line" >>"$work/person.log" 2>&1 || { cat "$work/person.log" >&2; fail "'$line' failed"; }
  fi
done <"$work/block2"
unset VYN  # the person's terminal, not the host's environment
grep -q "^$web " "$work/person.log" || fail "vyn list does not show $web: $(cat "$work/person.log")"
web_said=$(host --cwd "$work/web" --session s-web --source resume --prompt next \
  --call send '{"to":"me","body":"rebased"}')
grep -q "please rebase on main" <<<"$web_said" || fail "web was not shown the person's note: $web_said"
grep -q "^send: sent to me" <<<"$web_said" || fail "web's answer was not sent to me: $web_said"
for _ in $(seq 100); do grep -q "$web: rebased" "$work/listen.out" && break; sleep 0.1; done
grep -q "$web: rebased" "$work/listen.out" || fail "the person's listener shows: $(cat "$work/listen.out")"

if ((failures)); then
  echo "two agents test: $failures failure(s)" >&2
  exit 1
fi
echo "two agents test: the README's two agents talk, and the person with them"
