#!/usr/bin/env bash
# --check's cost beside its floor, in one go:
#   bench/check_bench.sh [BUILD_DIR] [COPIES] [JOBS]   (build/default, 100, 2)
# - the floor (check_floor): fork, load, resolve, exit, once per library and
#   rule that runs in a child, on JOBS workers;
# - handler-inspect --check -j JOBS on the same folder of COPIES copies of
#   the plug-in, every rule;
# - their ratio, and the tool's wall time against its CPU time / JOBS;
# - each rule alone on the folder: its CPU time per library, so that a
#   costly rule shows;
# - one --check of the plug-in, the median of 21 runs, beside BASELINE (a
#   handler-inspect to compare with, e.g. main's) if it is set;
# - the peak resident size of the tool, its children included, on a file of
#   1000 MiB and one of 2 GiB (the plug-in followed by zeros);
# - a --check of a handler whose probe hangs, with the default time-out.
set -euo pipefail
build=${1:-build/default}
copies=${2:-100}
jobs=${3:-2}
tool=$build/tools/handler-inspect/handler-inspect
floor=$build/bench/check_floor
plugin=$build/nutanix/instance_handler/libnutanix_instance_handler.so
for file in "$tool" "$floor" "$plugin"; do
    [ -x "$file" ] || [ -f "$file" ] || { echo "check_bench: $file is not built" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/folder"
for i in $(seq -w 1 "$copies"); do cp "$plugin" "$work/folder/lib$i.so"; done

# timed LABEL COMMAND...: wall, user and system seconds, and peak KiB.
timed() {
    local label=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null || true
    # GNU time writes a line of its own first when the command fails.
    read -r wall user system peak < <(tail -n 1 "$work/time")
    cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')
    printf '%-44s %7.2f s wall %7.2f s CPU %8d KiB peak\n' "$label" "$wall" "$cpu" "$peak"
}

# The rules whose work runs in a child: all but those judged from the file.
mapfile -t rules < <("$tool" --list-rules | awk '{ print $1 }')
file_rules=" exports hardening baseline "
child_rules=0
for rule in "${rules[@]}"; do
    [[ $file_rules == *" $rule "* ]] || child_rules=$((child_rules + 1))
done

echo "== $copies copies of the plug-in, $jobs workers, ${#rules[@]} rules ($child_rules in a child)"
timed "floor (check_floor, $child_rules children a library)" \
    "$floor" -j "$jobs" --rules "$child_rules" "$work/folder"/*.so
floor_wall=$wall
timed "handler-inspect --check -j $jobs FOLDER" "$tool" --check -j "$jobs" "$work/folder"
awk -v w="$wall" -v f="$floor_wall" -v c="$cpu" -v j="$jobs" \
    'BEGIN { printf "tool / floor: %.2f; tool wall / (CPU / %d): %.2f\n", w / f, j, w * j / c }'

echo "== each rule alone on the folder: CPU time per library"
for rule in "${rules[@]}"; do
    /usr/bin/time -f "%U %S" -o "$work/time" "$tool" --check --rules "$rule" -j "$jobs" \
        "$work/folder" >/dev/null || true
    read -r user system <"$work/time"
    awk -v r="$rule" -v u="$user" -v s="$system" -v n="$copies" \
        'BEGIN { printf "%-26s %6.2f ms\n", r, (u + s) * 1000 / n }'
done

# median TOOL: the median wall time of 21 --check runs on the plug-in, in ms.
median() {
    for _ in $(seq 21); do
        /usr/bin/time -f "%e" -o "$work/one" "$1" "$plugin" --check >/dev/null || true
        cat "$work/one"
    done | sort -n | sed -n 11p | awk '{ printf "%d", $1 * 1000 }'
}
echo "== one --check of the plug-in, median of 21 runs"
this=$(median "$tool")
echo "this build: $this ms"
if [ -n "${BASELINE:-}" ]; then
    base=$(median "$BASELINE")
    awk -v t="$this" -v b="$base" 'BEGIN { printf "baseline:   %d ms (this / baseline: %.2f)\n", b, t / b }'
fi

echo "== large files: the plug-in, then zeros"
# The reader maps what it needs: the peak stays that of a small library up
# to the 1 GiB bound, and a larger file is refused before it is read.
cp "$plugin" "$work/big.so"
truncate -s 1000M "$work/big.so"
timed "handler-inspect --check FILE (1000 MiB)" "$tool" --check "$work/big.so"
truncate -s 2G "$work/big.so"
timed "handler-inspect FILE (2 GiB)" "$tool" "$work/big.so" 2>/dev/null
timed "handler-inspect --check FILE (2 GiB)" "$tool" --check "$work/big.so" 2>/dev/null

echo "== a handler whose probe hangs, default time-out"
# One time-out, then every rule that would probe it again is a SKIP.
if [ -f "$build/tests/libmisbehaving_handlers.so" ]; then
    timed "handler-inspect --check (probe hangs)" "$tool" --check \
        --factory _make_Hanging_Handler "$build/tests/libmisbehaving_handlers.so"
fi
