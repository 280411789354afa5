# Run by `cmake --install` last in each component: in a staged install
# (DESTDIR, as cpack and packagers use), every folder above an installed file
# gets mode 755, so that packages are the same whatever the umask was.
if("$ENV{DESTDIR}" STREQUAL "")
    return()
endif()
set(stage "$ENV{DESTDIR}")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    # install() records its files without DESTDIR, install_stripped() with.
    string(FIND "${file}" "${stage}/" at)
    if(NOT at EQUAL 0)
        set(file "${stage}${file}")
    endif()
    get_filename_component(dir "${file}" DIRECTORY)
    string(FIND "${dir}" "${stage}/" at)
    while(at EQUAL 0)
        file(CHMOD "${dir}" DIRECTORY_PERMISSIONS
            OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        get_filename_component(dir "${dir}" DIRECTORY)
        string(FIND "${dir}" "${stage}/" at)
    endwhile()
endforeach()
