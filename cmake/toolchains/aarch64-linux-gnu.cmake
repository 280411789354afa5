# Portable build for 64-bit ARM Linux: Debian's cross g++ compiles against a
# Debian 11 (bullseye) arm64 sysroot, and the programs it builds run under
# qemu-user with that sysroot as their root. scripts/install-deps aarch64
# makes the sysroot (scripts/make-sysroot says where).
#
# Why the cross g++ rather than clang --target=aarch64-linux-gnu: both give
# the same needs once every header and runtime file comes from the sysroot
# (GLIBC_2.17, GLIBCXX_3.4.21 and CXXABI_1.3.9 for the plug-in), but clang 14
# drops -fstack-clash-protection on AArch64, and it is not the compiler of
# the native build, whose warnings and tests the suite is tuned to. The cost
# is that g++ searches its own target folder (/usr/aarch64-linux-gnu, Debian
# 12's glibc 2.36 and libstdc++ 12) before any sysroot, so the flags below
# name every include folder and put the sysroot's start files and libraries
# (GCC 10's crtbegin, libgcc and libstdc++, glibc 2.31) ahead of it. The
# symbol-version checks of the suite prove that nothing newer leaks in.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(target_triple aarch64-linux-gnu)
if(DEFINED ENV{NUTANIX_CACHE_DIR})
    set(cache_dir $ENV{NUTANIX_CACHE_DIR})
elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(cache_dir $ENV{XDG_CACHE_HOME}/nutanix-instance-handler)
else()
    set(cache_dir $ENV{HOME}/.cache/nutanix-instance-handler)
endif()
set(NUTANIX_SYSROOT ${cache_dir}/sysroot-bullseye-arm64 CACHE PATH
    "The Debian 11 arm64 sysroot that scripts/make-sysroot makes")
if(NOT EXISTS ${NUTANIX_SYSROOT}/.complete)
    message(FATAL_ERROR "No complete sysroot at ${NUTANIX_SYSROOT}: run scripts/install-deps aarch64")
endif()
set(sysroot ${NUTANIX_SYSROOT})

# The cross g++ is GCC 12 or 13, whichever is there: GCC 14 emits calls to
# __cxa_call_terminate (CXXABI_1.3.15) where an exception would leave a
# noexcept region, and libstdc++ 10 has no such function, so what GCC 14
# builds does not link against the sysroot. GCC 12 is Debian 12's default
# cross compiler, and Debian 13 has it beside its default, GCC 14.
find_program(NUTANIX_CROSS_CXX NAMES ${target_triple}-g++-12 ${target_triple}-g++-13)
if(NOT NUTANIX_CROSS_CXX)
    message(FATAL_ERROR "No ${target_triple}-g++-12 or -13: run scripts/install-deps aarch64")
endif()
string(REGEX REPLACE "g\\+\\+(-[0-9]+)$" "gcc\\1" cross_cc ${NUTANIX_CROSS_CXX})
set(CMAKE_C_COMPILER ${cross_cc})
set(CMAKE_CXX_COMPILER ${NUTANIX_CROSS_CXX})
set(CMAKE_SYSROOT ${sysroot})

set(gcc_runtime ${sysroot}/usr/lib/gcc/${target_triple}/10)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
string(JOIN " " CMAKE_C_FLAGS_INIT
    -nostdinc
    -isystem ${compiler_include}
    -isystem ${sysroot}/usr/include/${target_triple}
    -isystem ${sysroot}/usr/include
    -B${gcc_runtime}/
    -B${sysroot}/usr/lib/${target_triple}/
    -B${sysroot}/lib/${target_triple}/)
# libstdc++ 10's std::function move constructor swaps in its own invoker
# before setting it (mended in libstdc++ 11); GCC 12 sees that through
# inlining and calls it uninitialised, or maybe uninitialised. The native
# build keeps both warnings.
string(JOIN " " CMAKE_CXX_FLAGS_INIT
    -isystem ${sysroot}/usr/include/c++/10
    -isystem ${sysroot}/usr/include/${target_triple}/c++/10
    -isystem ${sysroot}/usr/include/c++/10/backward
    ${CMAKE_C_FLAGS_INIT}
    -Wno-uninitialized
    -Wno-maybe-uninitialized)
string(JOIN " " sysroot_link_flags
    -L${gcc_runtime}
    -L${sysroot}/lib/${target_triple}
    -L${sysroot}/usr/lib/${target_triple})
set(CMAKE_EXE_LINKER_FLAGS_INIT ${sysroot_link_flags})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${sysroot_link_flags})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${sysroot_link_flags})

set(CMAKE_FIND_ROOT_PATH ${sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What the binaries may need at most: every aarch64 glibc and libstdc++'s
# C++11 string ABI for the plug-in; RHEL 8 for the tool, which carries
# libstdc++ built in.
set(NUTANIX_PLUGIN_BASELINE "GLIBC_2.17 GLIBCXX_3.4.21 CXXABI_1.3.9" CACHE STRING
    "The newest symbol version of each family that the plug-in may need")
set(HANDLER_INSPECT_BASELINE "GLIBC_2.28 GLIBCXX_3.4.25 CXXABI_1.3.11" CACHE STRING
    "The newest symbol version of each family that handler-inspect may need")
set(HANDLER_INSPECT_STATIC_LIBSTDCXX ON CACHE BOOL "Link libstdc++ into handler-inspect")

find_program(QEMU_AARCH64 qemu-aarch64)
if(QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64} -L ${sysroot})
endif()
