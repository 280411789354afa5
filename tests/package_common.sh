# Sourced by check_package.sh and check_rpm.sh after they set `generator`
# (DEB or RPM) and `packages`: reads their arguments
#   CPACK_CONFIG ARCHITECTURE VERSION PLUGIN_PATH
# makes the packages with cpack into $work (removed on exit) as `made`, and
# gives them fail, expect_contents and the checks they share.
# $READELF reads the binaries, $EMULATOR (words) runs the tool of a cross
# build, and $STAND_IN is 1 for a build against the stand-in framework.
config=$1
architecture=$2
version=$3
plugin=$4
readelf=${READELF:-readelf}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack --config "$config" -G "$generator" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
shopt -s nullglob
made=("$work"/*."${generator,,}")
[ ${#made[@]} -eq ${#packages[@]} ] ||
    fail "expected ${#packages[@]} packages, found ${#made[@]}: ${made[*]##*/}"

# expect_contents PACKAGE EXTENDED-REGEX: every path that `contents PACKAGE`
# (the caller's) lists matches.
expect_contents() {
    local unexpected
    unexpected=$(contents "$1" | grep -vxE "$2" || true)
    [ -z "$unexpected" ] || fail "$1 holds unexpected files: $unexpected"
}

build_id() { "$readelf" -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: *//p'; }

# check_installed ROOT: the tool installed in ROOT runs --check on the
# plug-in installed there, with no framework library beside it and no
# environment, and finds nothing to fault; against an SDK too, the records'
# type is judged, not skipped.
check_installed() {
    local root=$1
    read -r -a emulator <<<"${EMULATOR:-}"
    "${emulator[@]}" "$root/usr/bin/handler-inspect" "$root/$plugin" --check >"$work/check.txt" ||
        { cat "$work/check.txt" >&2; fail "--check failed on the installed plug-in"; }
    grep -qx 'PASS probe' "$work/check.txt" || { cat "$work/check.txt" >&2; fail "--check did not judge probe"; }
}
