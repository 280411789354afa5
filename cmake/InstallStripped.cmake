# Run by `cmake --install`: installs BINARY stripped the way dh_strip strips
# it (PART binary), or its detached debug info under lib/debug/.build-id
# (PART debug). The stripped file keeps its build-id and gains a
# .gnu_debuglink to the debug file, so debuggers find one from the other.
#   BINARY DESTINATION KIND (library|program) PART WORK OBJCOPY READELF [RUNPATH]
execute_process(COMMAND ${READELF} -n ${BINARY} OUTPUT_VARIABLE notes RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "no build-id in ${BINARY}")
endif()
set(id_dir ${CMAKE_MATCH_1})
set(debug_file ${CMAKE_MATCH_2}.debug)

file(MAKE_DIRECTORY ${WORK}/${id_dir})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections
        ${BINARY} ${WORK}/${id_dir}/${debug_file}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot extract the debug info of ${BINARY}")
endif()

# file(INSTALL) gives the files their modes whatever the umask, honours
# DESTDIR and records them in the install manifest.
set(read_only OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(PART STREQUAL "debug")
    file(INSTALL ${WORK}/${id_dir}/${debug_file}
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${id_dir}
        PERMISSIONS ${read_only})
    return()
endif()

get_filename_component(name ${BINARY} NAME)
set(stripped ${WORK}/stripped/${name})
file(MAKE_DIRECTORY ${WORK}/stripped)
# dh_strip: .comment and .note go, and a library keeps only the symbols that
# relocation needs; the build-id note (.note.gnu.build-id) stays.
set(strip_options --remove-section=.comment --remove-section=.note)
if(KIND STREQUAL "library")
    list(APPEND strip_options --strip-unneeded)
    set(permissions ${read_only})
else()
    list(APPEND strip_options --strip-all)
    set(permissions ${read_only} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
endif()
execute_process(COMMAND ${OBJCOPY} ${strip_options} ${BINARY} ${stripped}.stripping
    RESULT_VARIABLE status)
if(status EQUAL 0)
    execute_process(COMMAND ${OBJCOPY} --add-gnu-debuglink=${WORK}/${id_dir}/${debug_file}
            ${stripped}.stripping ${stripped}
        RESULT_VARIABLE status)
endif()
file(REMOVE ${stripped}.stripping)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot strip ${BINARY} into ${stripped}")
endif()
# The build tree's run path does not ship. A tool built against an agent's
# SDK gets RUNPATH instead: the folder of the agent's machine that holds the
# framework library (the build tree's run path is padded to make room).
if(RUNPATH)
    execute_process(COMMAND ${READELF} -d ${stripped} OUTPUT_VARIABLE dynamic)
    if(NOT dynamic MATCHES "Library runpath: \\[([^]]*)\\]")
        message(FATAL_ERROR "${BINARY} has no run path to replace with ${RUNPATH}")
    endif()
    file(RPATH_CHANGE FILE ${stripped} OLD_RPATH "${CMAKE_MATCH_1}" NEW_RPATH ${RUNPATH})
else()
    file(RPATH_REMOVE FILE ${stripped})
endif()
file(INSTALL ${stripped} DESTINATION ${CMAKE_INSTALL_PREFIX}/${DESTINATION} PERMISSIONS ${permissions})
