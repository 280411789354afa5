# shellcheck shell=bash
# Sourced by the scripts that build: the caches kept outside the checkout,
# shared by every stage, every copy of the project and every checkout on this
# machine, so that a fresh clone finds them warm.
#   ${NUTANIX_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nutanix-instance-handler}/
#     ccache/      the compiler cache (ccache); its key holds the compiler's
#                  size and time, so each compiler (Debian 12's, Debian 13's,
#                  the cross ones) has entries of its own
#     clang-tidy/  clang-tidy's clean verdicts, one file per translation unit
#                  (scripts/lint says what the key holds)
#     mutants/     which test caught each planted fault last time (an order,
#                  never a verdict)
# Deleting any of them costs time only.

cache_root=${NUTANIX_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nutanix-instance-handler}

# compiler_cache ROOT: CMake builds configured from now on compile through
# ccache, with paths below ROOT (the copy's root, which must hold both the
# sources and the build folder) written relative to it, so that a copy at
# another path hits what this one stored. A no-op without ccache.
compiler_cache() {
    command -v ccache >/dev/null || return 0
    unset CCACHE_DISABLE
    export CCACHE_DIR=${CCACHE_DIR:-$cache_root/ccache}
    export CCACHE_BASEDIR=$1
    # ccache leaves -ffile-prefix-map out of its key (it maps the folder it
    # hashes instead), yet the maps decide the paths in the debug
    # information: objects made under other maps must not be handed out, so
    # the file that gives the maps names the entries' namespace.
    if [ -f "$1/cmake/ProjectTargets.cmake" ]; then
        CCACHE_NAMESPACE=maps-$(sha256sum "$1/cmake/ProjectTargets.cmake" | cut -c1-16)
        export CCACHE_NAMESPACE
    fi
    # Enough for every build of the suite (about 1.5 GiB), with room for the
    # next commit's.
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
}

# no_compiler_cache: builds configured from now on compile without ccache.
no_compiler_cache() {
    unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
    export CCACHE_DISABLE=1
}
