# Sourced by handler-inspect's test scripts: a folder of their own, removed
# when they exit, a count of failed cases, and fail, which ends at once.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
