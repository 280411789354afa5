#!/usr/bin/env bash
# Signs of life on a terminal: under a pseudo-terminal (script(1)), a
# progress line on stderr and coloured verdicts; with NO_COLOR or TERM=dumb,
# or into a pipe, the same bytes as ever.
#   terminal.sh PLUGIN TOOL...
set -euo pipefail
plugin=$1
shift
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
command=$(printf '%q ' "$@" --check "$plugin")
# A chroot without /dev/pts has no pseudo-terminal to give.
if ! script -qec true /dev/null >/dev/null 2>&1 </dev/null; then
    echo "SKIP: no pseudo-terminal here (script(1) cannot open one)"
    exit 77
fi

TERM=xterm script -qec "$command" /dev/null >"$work/tty" </dev/null || true
grep -qF $'\x1b[32mPASS\x1b[0m loads' "$work/tty" || fail "no coloured PASS on a terminal"
grep -qaE '\[[0-9]+/[0-9]+ done\] [a-z-]+ on .*libnutanix_instance_handler.so' "$work/tty" ||
    fail "no progress on a terminal"

for setting in NO_COLOR=1 TERM=dumb; do
    env "$setting" TERM="${TERM:-xterm}" script -qec "$(printf '%q ' env "$setting") $command" /dev/null \
        >"$work/plain" </dev/null || true
    ! grep -qF $'\x1b[' "$work/plain" || fail "escape codes with $setting"
done

# Into a pipe: no progress, no colour, byte for byte the report without a terminal.
"$@" --check "$plugin" 2>"$work/err" | cat >"$work/piped"
"$@" --check "$plugin" >"$work/file" 2>&1
cmp -s "$work/piped" "$work/file" || fail "a pipe and a file get different bytes"
! grep -qF $'\x1b[' "$work/piped" || fail "escape codes in a pipe"
[ ! -s "$work/err" ] || fail "progress or other text on a stderr that is no terminal"
echo "ok: progress and colour on a terminal only"
