# shellcheck shell=bash
# Sourced by the stages that run in a Debian system of their own (debian13,
# distro): making the system once, mounting what the suite needs inside it,
# and running commands there. Needs root.
# shellcheck source=cache.sh
. "$(dirname "${BASH_SOURCE[0]}")/cache.sh"

chroot_mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
chroot_mounts=()

# chroot_make NAME SUITE DIR [MMDEBSTRAP-OPTION...]: a minimal Debian SUITE
# in DIR, made by mmdebstrap; says where it is every 10 s (it takes a few
# minutes). NAME prefixes the messages. Fails in one line naming the log.
chroot_make() {
    local name=$1 suite=$2 dir=$3 log=$3.log pid
    shift 3
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "$name: making a minimal Debian $suite system in $dir with mmdebstrap (once)"
    mmdebstrap --variant=minbase "$@" "$suite" "$dir" "$chroot_mirror" >"$log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        sleep 10
        echo "$name: mmdebstrap: $(tail -n 1 "$log")"
    done
    wait "$pid" || {
        echo "$name: mmdebstrap could not make the system from $chroot_mirror (no network?); see $log" >&2
        return 1
    }
}

# chroot_mount ROOT: ROOT as a mount point of its own (so that a mount
# namespace made inside can make its root private, as the untrusted table's
# cases do), /proc, /dev (the suite writes to /dev/null and /dev/full), a
# fresh /tmp, and the host's resolver for apt.
chroot_mount() {
    mount --bind "$1" "$1" && chroot_mounts+=("$1")
    mount -t proc proc "$1/proc" && chroot_mounts+=("$1/proc")
    mount --rbind /dev "$1/dev" && mount --make-rslave "$1/dev" && chroot_mounts+=("$1/dev")
    mount -t tmpfs tmpfs "$1/tmp" && chroot_mounts+=("$1/tmp")
    cp -L /etc/resolv.conf "$1/etc/resolv.conf" 2>/dev/null || true
}

# chroot_bind ROOT DIR [PATH]: the host's folder DIR at PATH (DIR by default)
# inside ROOT, made if missing on either side.
chroot_bind() {
    local inside=$1${3:-$2}
    mkdir -p "$2" "$inside"
    mount --bind "$2" "$inside" && chroot_mounts+=("$inside")
}

# chroot_unmount: undoes every chroot_mount and chroot_bind, the last first; safe to repeat.
chroot_unmount() {
    local i
    for ((i = ${#chroot_mounts[@]} - 1; i >= 0; i--)); do
        umount -R "${chroot_mounts[$i]}" 2>/dev/null || umount -R -l "${chroot_mounts[$i]}" || true
    done
    chroot_mounts=()
}

# chroot_run ROOT COMMAND...: COMMAND inside ROOT as root, with a clean
# environment.
chroot_run() {
    chroot "$1" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
        CI="${CI:-}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${@:2}"
}

# project_files_to DIR: the project's files, tracked and new alike (not the
# ignored build folders), as they stand in the working tree.
project_files_to() {
    mkdir -p "$1"
    git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$1"
}
