# Run by cpack: sets `package_depends` to the Depends that dpkg-shlibdeps
# derives from what the files in `package_binaries` really need, for the
# Debian architecture `package_architecture`. A cross build names its sysroot
# in `package_sysroot`: dpkg-shlibdeps finds the libraries there and reads the
# symbols and shlibs files that scripts/make-sysroot keeps in its DEBIAN/.
# `package_library_dirs` are more folders to search (an agent SDK's), and
# `package_local_shlibs` a shlibs file that maps their libraries to packages.
set(work ${CPACK_PACKAGE_DIRECTORY}/_shlibdeps)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/debian)
file(WRITE ${work}/debian/control "Source: shlibdeps\n\nPackage: shlibdeps\nArchitecture: any\n")

set(options -O)
if(package_sysroot)
    list(APPEND options -l${package_sysroot}/lib/${package_multiarch}
        -l${package_sysroot}/usr/lib/${package_multiarch})
endif()
foreach(dir IN LISTS package_library_dirs)
    list(APPEND options -l${dir})
endforeach()
if(package_local_shlibs)
    list(APPEND options -L${package_local_shlibs})
endif()
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${package_architecture}
        dpkg-shlibdeps ${options} ${package_binaries}
    WORKING_DIRECTORY ${work}
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
# It warns that the files are not in a package's folder yet; that is all.
string(REGEX REPLACE "dpkg-shlibdeps: warning: binaries to analyze should already be installed in their package's directory\n?" "" errors "${errors}")
if(NOT status EQUAL 0 OR errors OR NOT output MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps failed on ${package_binaries}:\n${errors}")
endif()
set(package_depends "${CMAKE_MATCH_1}")
file(REMOVE_RECURSE ${work})
