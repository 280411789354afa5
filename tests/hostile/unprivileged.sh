#!/usr/bin/env bash
# The tool run by a user who is not root gets the namespace path wherever
# that user may make a user namespace:
#   unprivileged.sh USER LIBRARY -- TOOL
# It runs as root, and runs the tool as USER (with setpriv) on a copy of the
# tool and the library that USER can read. A skip (exit 77) where it cannot
# run so, or where the kernel gives USER no user namespace.
set -euo pipefail
user=$1 library=$2
shift 3
tool=$1

[ "$(id -u)" = 0 ] || { echo "SKIP: runs as root, to run the tool as $user"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP: no setpriv"; exit 77; }
as_user=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups --)
if ! why=$("${as_user[@]}" unshare --user --map-current-user true 2>&1); then
    echo "SKIP: $user gets no user namespace here: $why"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
install -m 0755 "$tool" "$work/handler-inspect"
install -m 0644 "$library" "$work/library.so"
cd "$work"
status=0
"${as_user[@]}" ./handler-inspect --json --factory _make_Namespace_Probe library.so \
    >out 2>err || status=$?
[ "$status" = 0 ] || { echo "FAIL: exit $status: $(cat err)" >&2; exit 1; }
containment=$(jq -r .containment out)
case $containment in
"a PID namespace of its own in a user namespace"*) echo "ok: $containment" ;;
*) echo "FAIL: as $user the containment is: $containment" >&2; exit 1 ;;
esac
