# What ships, and its Debian packages: the plug-in alone in
# nutanix-instance-handler, the tool and its man page in handler-inspect,
# and the detached debug info of each in a -dbgsym package. The stand-in
# framework is the agent's and never goes into any of them.

# The agent looks in one folder, whatever a distribution's library folder
# (lib64, lib/x86_64-linux-gnu) is.
set(NUTANIX_PLUGIN_INSTALL_DIR lib/agent/instance_handlers CACHE STRING
    "Where the plug-in is installed, relative to the prefix")
set(NUTANIX_PACKAGE_MAINTAINER
    "Nutanix instance handler developers <nutanix-instance-handler@example.org>" CACHE STRING
    "The Maintainer field of the Debian packages")
set(NUTANIX_PACKAGE_HOMEPAGE "https://example.org/nutanix-instance-handler" CACHE STRING
    "The Homepage field of the Debian packages")
# A build against the stand-in says so in its version too, so that its
# packages are never taken for the SDK build's.
if(AGENT_SDK_INCLUDE_DIR)
    set(package_revision 1)
else()
    set(package_revision 1+standin)
endif()
set(package_version ${PROJECT_VERSION}-${package_revision})
set(plugin_package nutanix-instance-handler)
set(tool_package handler-inspect)

# A build against an agent's SDK: the installed tool finds the framework
# library through a run path to the agent's folder, and its packages depend
# on the agent's package, which provides that library.
if(AGENT_SDK_LIBRARY)
    get_filename_component(agent_sdk_library_dir ${AGENT_SDK_LIBRARY} DIRECTORY)
    set_target_properties(handler-inspect PROPERTIES INSTALL_RPATH ${AGENT_LIBRARY_DIR})
    execute_process(COMMAND ${CMAKE_READELF} -d ${AGENT_SDK_LIBRARY} OUTPUT_VARIABLE dynamic)
    if(NOT dynamic MATCHES "Library soname: \\[(lib[^]]+)\\.so\\.([^]]+)\\]")
        message(FATAL_ERROR "${AGENT_SDK_LIBRARY} has no SONAME of the form libNAME.so.VERSION")
    endif()
    # dpkg-shlibdeps maps the library to the agent's package with this.
    set(agent_shlibs ${CMAKE_BINARY_DIR}/packaging/shlibs.local)
    file(WRITE ${agent_shlibs} "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${AGENT_PACKAGE}\n")
    set(agent_soname ${CMAKE_MATCH_1}.so.${CMAKE_MATCH_2})
endif()

# install_stripped(TARGET DESTINATION KIND COMPONENT): TARGET stripped into
# COMPONENT and its debug info into COMPONENT_dbgsym.
function(install_stripped target destination kind component)
    set(work ${CMAKE_BINARY_DIR}/debug-info/${target})
    foreach(part binary debug)
        set(part_component ${component})
        if(part STREQUAL "debug")
            set(part_component ${component}_dbgsym)
        endif()
        install(CODE "
            set(BINARY \"$<TARGET_FILE:${target}>\")
            set(DESTINATION \"${destination}\")
            set(KIND ${kind})
            set(PART ${part})
            set(WORK \"${work}\")
            set(OBJCOPY \"${CMAKE_OBJCOPY}\")
            set(READELF \"${CMAKE_READELF}\")
            set(RUNPATH \"$<TARGET_PROPERTY:${target},INSTALL_RPATH>\")
            include(\"${PROJECT_SOURCE_DIR}/cmake/InstallStripped.cmake\")"
            COMPONENT ${part_component})
    endforeach()
endfunction()

# The linters' settings: a build against an SDK adds that the tool's run
# path to the agent's library folder is meant.
set(rpmlint_config ${PROJECT_SOURCE_DIR}/packaging/rpmlint.toml)
foreach(package ${plugin_package} ${tool_package})
    set(lintian_overrides_${package} ${PROJECT_SOURCE_DIR}/packaging/lintian/${package})
endforeach()
if(AGENT_SDK_LIBRARY)
    string(REGEX REPLACE "([][.+*?()^$\\|])" "\\\\\\1" runpath_pattern "${AGENT_LIBRARY_DIR}")
    file(READ ${rpmlint_config} text)
    string(REPLACE "\nFilters = [\n" "\nFilters = [
    # A build against an agent SDK: handler-inspect finds the agent's
    # framework library in the agent's own folder, through its run path.
    '^${tool_package}\\.[a-z0-9_]+: E: binary-or-shlib-defines-rpath /usr/bin/handler-inspect \\(RUNPATH: ${runpath_pattern}\\)$',
" text "${text}")
    set(rpmlint_config ${CMAKE_BINARY_DIR}/packaging/rpmlint.toml)
    file(WRITE ${rpmlint_config} "${text}")
    file(READ ${lintian_overrides_${tool_package}} text)
    set(lintian_overrides_${tool_package} ${CMAKE_BINARY_DIR}/packaging/lintian/${tool_package})
    file(WRITE ${lintian_overrides_${tool_package}} "${text}\
# Built against an agent SDK: the tool finds the agent's framework library
# in the agent's own folder, through its run path.
custom-library-search-path RUNPATH ${AGENT_LIBRARY_DIR} [usr/bin/handler-inspect]
")
endif()

# install_package_docs(PACKAGE COMPONENT): copyright and changelog, as Debian
# keeps them; a -dbgsym package's folder is a link to its package's.
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
set(man_page_gz ${CMAKE_BINARY_DIR}/packaging/handler-inspect.1.gz)
add_custom_command(OUTPUT ${changelog_gz} ${man_page_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${changelog_gz}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/handler-inspect.1 > ${man_page_gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_SOURCE_DIR}/packaging/handler-inspect.1
    COMMENT "Compressing the changelog and the man page"
    VERBATIM)
add_custom_target(package_documents ALL DEPENDS ${changelog_gz} ${man_page_gz})
function(install_package_docs package component)
    set(doc ${CMAKE_INSTALL_DATADIR}/doc)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog_gz}
        DESTINATION ${doc}/${package} COMPONENT ${component})
    install(FILES ${lintian_overrides_${package}}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
    install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${doc}\")
        file(CREATE_LINK ${package} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${doc}/${package}-dbgsym\" SYMBOLIC)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${doc}/${package}-dbgsym\")"
        COMPONENT ${component}_dbgsym)
endfunction()

# Where bash-completion looks, for Debian and RPM distributions alike.
function(install_bash_completion)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/handler-inspect.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME handler-inspect COMPONENT tools)
endfunction()

option(NUTANIX_INSTALL_PACKAGE_FILES
    "Install the binaries stripped, their debug info apart, and the Debian package files; OFF installs the plain binaries alone and leaves the rest to debhelper"
    ON)
if(NUTANIX_INSTALL_PACKAGE_FILES)
    install_stripped(nutanix_instance_handler ${NUTANIX_PLUGIN_INSTALL_DIR} library plugin)
    install_package_docs(${plugin_package} plugin)
    install_stripped(handler-inspect ${CMAKE_INSTALL_BINDIR} program tools)
    install_package_docs(${tool_package} tools)
    install(FILES ${man_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    install_bash_completion()
    foreach(component plugin plugin_dbgsym tools tools_dbgsym)
        install(CODE "include(\"${CMAKE_CURRENT_LIST_DIR}/StagedPermissions.cmake\")" COMPONENT ${component})
    endforeach()
else()
    # debian/: dh_strip makes the -dbgsym packages, and dh_installman,
    # dh_installchangelogs and dh_lintian install the rest from the source.
    install(TARGETS nutanix_instance_handler LIBRARY DESTINATION ${NUTANIX_PLUGIN_INSTALL_DIR}
        COMPONENT plugin)
    install(TARGETS handler-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    install_bash_completion()
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(deb_architecture arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
    set(deb_architecture amd64)
else()
    message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}; no package")
    return()
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(rpm_architecture aarch64)
else()
    set(rpm_architecture x86_64)
endif()

set(CPACK_GENERATOR DEB RPM)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin plugin_dbgsym tools tools_dbgsym)
set(CPACK_PACKAGE_NAME ${plugin_package})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack puts a summary of its own before each component's description unless
# the summary is its default; each description below starts with its own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_PACKAGE_SOURCE ${plugin_package})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${package_revision})
set(CPACK_PACKAGE_VENDOR "Nutanix instance handler developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NUTANIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${NUTANIX_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_architecture})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Stripping is install_stripped()'s: CPack's own would drop the debug link.
set(CPACK_STRIP_FILES OFF)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/NormalizeDebs.cmake)

# A plug-in built against the stand-in bakes in the stand-in's layouts.
if(AGENT_SDK_INCLUDE_DIR)
    set(stand_in_note "")
else()
    set(stand_in_note "\n.\nThis build is compiled against a stand-in of the agent's framework, for\ntests and demonstration; it is not for use in the agent.")
endif()

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME ${plugin_package})
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION "instance handler plug-in for the instance type nutanix
The backup agent loads libnutanix_instance_handler.so from its
instance-handler folder and gets from its factory a handler that reports
the Nutanix_Proxy instance, answers enabled to every state query and
accepts every logon.${stand_in_note}")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${tool_package})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "show and check what an instance-handler library offers
handler-inspect loads a backup agent's instance-handler plug-in in a child
process, shows what its handler offers, and with --check validates it
against the contract that the agent relies on. A library that crashes,
hangs or prints cannot harm it.${stand_in_note}")

foreach(component PLUGIN TOOLS)
    string(TOLOWER ${component} lower)
    set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_NAME ${CPACK_DEBIAN_${component}_PACKAGE_NAME}-dbgsym)
    set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_SECTION debug)
    set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_DEPENDS
        "${CPACK_DEBIAN_${component}_PACKAGE_NAME} (= ${package_version})")
    set(CPACK_DEBIAN_${component}_DBGSYM_DESCRIPTION
        "debug symbols for ${CPACK_DEBIAN_${component}_PACKAGE_NAME}
The detached debug information of the ${CPACK_DEBIAN_${component}_PACKAGE_NAME} package's
binaries, found by their build-id, for debuggers and crash reports.")
endforeach()

# The RPMs: the same packages, but with -debuginfo for -dbgsym, a license
# marked as such, and none of Debian's own files.
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${rpm_architecture})
set(CPACK_RPM_PACKAGE_RELEASE ${package_revision})
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-Proprietary")
set(CPACK_RPM_PACKAGE_URL "${NUTANIX_PACKAGE_HOMEPAGE}")
set(CPACK_RPM_PACKAGE_GROUP "System/Management")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
configure_file(packaging/changelog.rpm.in ${CMAKE_BINARY_DIR}/packaging/changelog.rpm @ONLY)
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.rpm)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/lib/debug /usr/lib/debug/.build-id /usr/share/man /usr/share/man/man1
    /usr/share/lintian /usr/share/lintian/overrides
    /usr/share/bash-completion /usr/share/bash-completion/completions)
set(rpm_debian_only "")
foreach(package ${plugin_package} ${tool_package})
    list(APPEND rpm_debian_only
        /usr/share/lintian/overrides/${package}
        /usr/share/doc/${package}/changelog.Debian.gz
        /usr/share/doc/${package}-dbgsym)
endforeach()
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION ${rpm_debian_only})
# The binaries are stripped and their debug files split already, and rpm's
# own post-install steps would run the build machine's strip on them.
# Timestamps, build host and build time come from SOURCE_DATE_EPOCH, so that
# RPMs are reproducible as the .debs are.
string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
    "%define packager ${NUTANIX_PACKAGE_MAINTAINER}"
    "%define __os_install_post %{nil}"
    "%define _build_id_links none"
    "%define _buildhost reproducible"
    "%define source_date_epoch_from_changelog 0"
    "%define use_source_date_epoch_as_buildtime 1"
    "%define clamp_mtime_to_source_date_epoch 1")
foreach(component PLUGIN TOOLS)
    set(name ${CPACK_DEBIAN_${component}_PACKAGE_NAME})
    set(CPACK_RPM_${component}_PACKAGE_NAME ${name})
    set(CPACK_RPM_${component}_DBGSYM_PACKAGE_NAME ${name}-debuginfo)
    set(CPACK_RPM_${component}_USER_FILELIST "%license /usr/share/doc/${name}/copyright")
    foreach(part ${component} ${component}_DBGSYM)
        string(REPLACE "\n" ";" lines "${CPACK_DEBIAN_${part}_DESCRIPTION}")
        list(GET lines 0 summary)
        list(REMOVE_AT lines 0)
        list(JOIN lines "\n" description)
        string(REPLACE "\n.\n" "\n\n" description "${description}")
        # RPM's summaries start with a capital, Debian's do not.
        string(SUBSTRING "${summary}" 0 1 first)
        string(SUBSTRING "${summary}" 1 -1 rest)
        string(TOUPPER "${first}" first)
        set(CPACK_RPM_${part}_PACKAGE_SUMMARY "${first}${rest}")
        set(CPACK_RPM_${part}_PACKAGE_DESCRIPTION "${description}")
    endforeach()
    # As a distribution's: the build-id ties the debug file to its binary.
    set(CPACK_RPM_${component}_DBGSYM_PACKAGE_AUTOREQPROV OFF)
endforeach()
set(CPACK_RPM_TOOLS_PACKAGE_GROUP "Development/Tools")
list(APPEND CPACK_RPM_TOOLS_USER_FILELIST "%doc /usr/share/man/man1/handler-inspect.1.gz")
if(AGENT_SDK_LIBRARY)
    # The agent's package provides the framework library: depend on it by
    # name, not on a library that its package need not declare.
    set(CPACK_RPM_TOOLS_PACKAGE_REQUIRES "${AGENT_PACKAGE}")
    string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\n%global __requires_exclude ^${agent_soname}")
endif()

# Run by cpack before it packs: it sets what is known only then.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
set(cpack_config "")

# Depends: what dpkg-shlibdeps derives from the binaries, against the
# sysroot's symbols files in a portable build, and with the agent's library
# mapped to the agent's package in a build against its SDK.
set(package_config "set(package_architecture ${deb_architecture})\n")
if(CMAKE_SYSROOT)
    string(APPEND package_config "set(package_sysroot \"${CMAKE_SYSROOT}\")
set(package_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})\n")
endif()
if(AGENT_SDK_LIBRARY)
    string(APPEND package_config "set(package_library_dirs \"${agent_sdk_library_dir}\")
set(package_local_shlibs \"${agent_shlibs}\")\n")
endif()
string(APPEND cpack_config "\
if(CPACK_GENERATOR STREQUAL \"DEB\")
${package_config}\
    foreach(component PLUGIN TOOLS)
        if(component STREQUAL PLUGIN)
            set(package_binaries \"$<TARGET_FILE:nutanix_instance_handler>\")
        else()
            set(package_binaries \"$<TARGET_FILE:handler-inspect>\")
        endif()
        include(\"${CMAKE_CURRENT_LIST_DIR}/PackageDepends.cmake\")
        set(CPACK_DEBIAN_\${component}_PACKAGE_DEPENDS \"\${package_depends}\")
    endforeach()
endif()
")

# Packages made at different times from the same commit are the same to the
# byte: their timestamps are the last commit's, unless SOURCE_DATE_EPOCH says
# otherwise.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT commit_time)
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/packaging/changelog commit_time "%s" UTC)
endif()
string(APPEND cpack_config "\
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
endif()
")
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT "${cpack_config}")

include(CPack)
