# Settings for the project's own targets. Warnings and hardening stay PRIVATE
# to these targets, so third-party code builds with its own flags.

# Debian's hardening flags (dpkg-buildflags), plus stack-clash and
# control-flow protection; _FORTIFY_SOURCE needs an optimised build.
# hardening-check cannot see two of them in the plug-in, and says so:
# - stack clash: it looks for the probes that large stack frames need, and no
#   function of the plug-in has a frame large enough to need one;
# - fortify: the plug-in calls no libc function with a fortified variant
#   whose size the compiler knows (its memcpy and memcmp come from
#   libstdc++'s string code, with run-time sizes).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(control_flow_protection -mbranch-protection=standard)
else()
    set(control_flow_protection -fcf-protection=full)
endif()
# _FORTIFY_SOURCE=2 only where neither the compiler nor the flags that a
# distribution passes (CMAKE_CXX_FLAGS) set a level already: never lower a 3.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -O2)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles("
#ifndef _FORTIFY_SOURCE
#error not fortified
#endif
int main() { return 0; }" PROJECT_FORTIFY_SET_ALREADY)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
if(PROJECT_FORTIFY_SET_ALREADY)
    set(fortify "")
else()
    set(fortify $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
set(PROJECT_HARDENING_COMPILE_OPTIONS
    -fstack-protector-strong
    -fstack-clash-protection
    ${control_flow_protection}
    -Werror=format-security
    ${fortify})
set(PROJECT_HARDENING_LINK_OPTIONS -Wl,-z,relro -Wl,-z,now)

set(PROJECT_SANITIZERS "" CACHE STRING
    "Sanitizers for the project's own targets: empty, address,undefined or thread")
# The fuzz preset: tests/fuzz builds its libFuzzer targets, and the code they
# link is instrumented for them.
option(PROJECT_FUZZING "Build the libFuzzer targets (needs clang)" OFF)

# project_add_with_twin(ADD_FUNCTION NAME): calls ADD_FUNCTION(NAME) and, in
# a sanitizer build, ADD_FUNCTION(NAME_unsanitized UNSANITIZED) as well: the
# allocation tests replace operator new, which a sanitizer's allocator would
# displace, so they run against unsanitized twins.
function(project_add_with_twin add_function name)
    cmake_language(CALL ${add_function} ${name})
    if(PROJECT_SANITIZERS)
        cmake_language(CALL ${add_function} ${name}_unsanitized UNSANITIZED)
    endif()
endfunction()

# project_target(TARGET [UNSANITIZED]): warnings (errors under PROJECT_WERROR),
# hardening, and the sanitizers of PROJECT_SANITIZERS unless UNSANITIZED.
function(project_target target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "UNSANITIZED" "" "")
    if(PROJECT_SANITIZERS AND NOT arg_UNSANITIZED)
        # Every report is fatal, UBSan's included.
        target_compile_options(${target} PRIVATE
            -fsanitize=${PROJECT_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
        target_link_options(${target} PRIVATE -fsanitize=${PROJECT_SANITIZERS})
    endif()
    # Build paths stay out of the binaries, so that builds in different folders
    # give the same files. The compiler cache (CCACHE_BASEDIR) hands the
    # compiler paths relative to the folder it compiles in, so the same two
    # maps are given relative to it too. The compiler tries the last map
    # first: absolute, the build folder lies inside the source folder;
    # relative, the source folder is the longer path (../../..) of the two.
    if(CMAKE_GENERATOR MATCHES "Ninja")
        set(compile_dir ${CMAKE_BINARY_DIR})
    else()
        set(compile_dir ${CMAKE_CURRENT_BINARY_DIR})
    endif()
    file(RELATIVE_PATH source_from_compile ${compile_dir} ${PROJECT_SOURCE_DIR})
    file(RELATIVE_PATH build_from_compile ${compile_dir} ${PROJECT_BINARY_DIR})
    string(REGEX REPLACE "/$" "" source_from_compile "${source_from_compile}")
    string(REGEX REPLACE "/$" "" build_from_compile "${build_from_compile}")
    set(relative_maps)
    if(build_from_compile)
        list(APPEND relative_maps -ffile-prefix-map=${build_from_compile}=build)
    endif()
    if(source_from_compile)
        list(APPEND relative_maps -ffile-prefix-map=${source_from_compile}=.)
    endif()
    target_compile_options(${target} PRIVATE
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
        -ffile-prefix-map=${PROJECT_BINARY_DIR}=build
        ${relative_maps})
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
        -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2
        $<$<BOOL:${PROJECT_WERROR}>:-Werror>
        ${PROJECT_HARDENING_COMPILE_OPTIONS})
    target_link_options(${target} PRIVATE ${PROJECT_HARDENING_LINK_OPTIONS})
endfunction()
