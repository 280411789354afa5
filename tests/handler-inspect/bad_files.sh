#!/usr/bin/env bash
# Files that are no library, each a one-line error and exit 1, in bounded
# time and memory: a FIFO (nobody writes to it: opening must not block), a
# device, a folder, a 2 GiB file (sparse) and a truncated copy of the plug-in.
#   bad_files.sh PLUGIN TOOL...
set -euo pipefail
plugin=$1
shift
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

mkfifo "$work/fifo.so"
mkdir "$work/folder.so"
truncate -s 2G "$work/huge.so"
head -c 2048 "$plugin" >"$work/truncated.so"
# An ELF header followed by 2 GiB: too large to be a library, refused unread.
cp "$plugin" "$work/huge_elf.so"
truncate -s 2G "$work/huge_elf.so"

while read -r name pattern; do
    status=0
    timeout 20 "$@" "$work/$name" >"$work/out" 2>"$work/err" </dev/null || status=$?
    if [ "$status" -ne 1 ] || [ "$(wc -l <"$work/err")" -ne 1 ] ||
        ! grep -qE "^handler-inspect: .*$name: $pattern" "$work/err"; then
        echo "FAIL: $name: exit $status, expected 1 and one line /$pattern/" >&2
        cat "$work/err" >&2
        failures=$((failures + 1))
    fi
done <<'CASES'
fifo.so a FIFO, not a library file$
folder.so a directory, not a library file$
huge.so too large for a library: 2147483648 bytes
huge_elf.so too large for a library: 2147483648 bytes
truncated.so truncated: 
CASES

status=0
timeout 20 "$@" /dev/null >"$work/out" 2>"$work/err" || status=$?
grep -qE '^handler-inspect: /dev/null: a device, not a library file$' "$work/err" && [ "$status" -eq 1 ] ||
    { echo "FAIL: /dev/null: exit $status" >&2; cat "$work/err" >&2; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "ok: every bad file is one line"
