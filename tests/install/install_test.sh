#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user gets: the tool alone in bin/
# and the case runner under libexec/vyn/, the
# shell completions and (when the build made one) the man page; the installed vyn runs; every
# command its help names has a completion in each shell; the bash completion completes.
#   install_test.sh BUILD_DIR MAN_PAGE_EXPECTED(0|1)
set -euo pipefail
build=$1 man_expected=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >/dev/null

bash_completion=$prefix/share/bash-completion/completions/vyn
zsh_completion=$prefix/share/zsh/site-functions/_vyn
powershell_completion=$prefix/share/vyn/vyn.ps1
man_page=$prefix/share/man/man1/vyn.1
expected=("$prefix/bin/vyn" "$prefix/libexec/vyn/result_variants" "$bash_completion" "$zsh_completion"
          "$powershell_completion")
((man_expected)) && expected+=("$man_page")
for file in "${expected[@]}"; do
  [[ -s $file ]] || fail "not installed: ${file#"$prefix"/}"
done
for program in bin/vyn libexec/vyn/result_variants; do
  [[ -x $prefix/$program ]] || fail "not executable: $program"
done
# ~/.local/bin holds the tool alone, with its bridge beside it where it was built (vyn finds
# vyn-bridge in its own directory).
others=$(find "$prefix/bin" -mindepth 1 ! -name vyn ! -name vyn-bridge)
[[ -z $others ]] || fail "bin/ holds more than vyn and vyn-bridge: $others"

version=$("$prefix/bin/vyn" --version) || fail "the installed vyn --version exits $?"
[[ $version =~ ^vyn\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "the installed vyn --version says '$version'"
if ((man_expected)); then
  grep -q '^\.TH VYN "1"' "$man_page" || fail "vyn.1 has no .TH VYN 1 header"
  grep -q 'doctor' "$man_page" || fail "vyn.1 does not carry the help's commands"
fi

# The commands the installed vyn's help lists, under each heading but "Options:".
commands=$("$prefix/bin/vyn" --help | awk '/^[A-Z][A-Za-z ]*:$/ { on = ($0 != "Options:"); next }
                                            on && /^  [a-z]/ { print $1 } /^[^ ]/ { on = 0 }')
[[ -n $commands ]] || fail "found no commands in vyn --help"
for command in $commands; do
  for completion in "$bash_completion" "$zsh_completion" "$powershell_completion"; do
    grep -qw -- "$command" "$completion" || fail "${completion##*/} does not complete '$command'"
  done
done

# The bash completion, driven as bash drives it, in a home with two perches.
home=$work/home
for id in alice bob; do
  mkdir -p "$home/vynery/$id"
  printf '{"vyn_id":"%s","started":"2026-01-01T00:00:00Z","mode":"listen","pid":999999,"session_id":"s","state":"listener"}' \
    "$id" >"$home/vynery/$id/info.json"
done
completes() {  # completes LINE EXPECTED: what <TAB> at the end of LINE offers
  local line=$1 expected=$2 got
  got=$(DWY_HOME=$home bash -c '
    source "$1"; shift
    read -r -a COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_WORDS[0]=$2
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _vyn
    printf "%s\n" "${COMPREPLY[@]}" | sort | xargs' _ "$bash_completion" "$line" "$prefix/bin/vyn")
  [[ $got == "$expected" ]] || fail "bash: '$line<TAB>' offers '$got', expected '$expected'"
}
completes "vyn " "doctor forget help history home hook list listen mcp recv remote ring send setup status stop whoami"
completes "vyn s" "send setup status stop"
completes "vyn --json li" "list listen"
completes "vyn doctor --" "--fix --help --json --problems --quiet"
completes "vyn stop --" "--all --dry-run --force --help --json"
completes "vyn send " "alice bob"
completes "vyn send --from a" "alice"
completes "vyn send --from alice b" "bob"
completes "vyn send bob " ""
completes "vyn ring --timeout " ""
completes "vyn help st" "status stop"
completes "vyn forget " "alice bob"
completes "vyn home " ""

if ((failures)); then
  echo "install test: $failures failure(s)" >&2
  exit 1
fi
echo "install test: vyn installs into a prefix and runs from there ($version)"
