#!/usr/bin/env bash
# Makes the stripped twin of a library and its separate debug file, placed
# under DEBUG_DIR as the -dbgsym packages place theirs (.build-id/xx/yyyy.debug):
#   split_debug.sh LIBRARY STRIPPED DEBUG_DIR    (OBJCOPY, READELF: the build's tools)
set -euo pipefail
library=$1 stripped=$2 debug_dir=$3
id=$("${READELF:-readelf}" -n "$library" | awk '/Build ID:/ { print $3; exit }')
[ -n "$id" ] || { echo "split_debug: $library has no build-id" >&2; exit 1; }
rm -rf "$debug_dir"
mkdir -p "$debug_dir/.build-id/${id:0:2}"
"${OBJCOPY:-objcopy}" --only-keep-debug "$library" "$debug_dir/.build-id/${id:0:2}/${id:2}.debug"
"${OBJCOPY:-objcopy}" --strip-all "$library" "$stripped"
