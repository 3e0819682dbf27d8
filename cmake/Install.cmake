# What `cmake --install` lays down and the Debian package (CPack) carries: the plug-in directory a
# volume-backup host loads `libtarvo_sorn.so` from, with both agents beside it (the plug-in runs
# "<its directory>/quill-agent" or "brisk-agent"), and the headers of the host's interface to the
# module. The host provides its own libraries (libhostcommon, libskrivo, libjunova, libkernix):
# they are not installed, and the installed module keeps no run path into the build tree.
include(GNUInstallDirs)

# Fixed below the prefix, not GNUInstallDirs' libdir, which turns into a multiarch path for /usr.
set(TARVO_PLUGIN_DIR lib/tarvo
    CACHE STRING "Where the plug-in and its agents are installed, below the prefix")

install(TARGETS tarvo_sorn LIBRARY DESTINATION ${TARVO_PLUGIN_DIR} COMPONENT tarvo)
# Root's programs, which the plug-in (run by root) starts: no one else has a use for them.
install(TARGETS quill-agent brisk-agent RUNTIME DESTINATION ${TARVO_PLUGIN_DIR} COMPONENT tarvo
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

# The host's side of the module's interface, below include/tarvo as in the tree, so that the
# headers find each other: `-I<prefix>/include/tarvo`. They include only one another.
set(TARVO_HOST_HEADERS
    platform/hostcommon/error.h platform/hostcommon/host_error.h plugin/addon/app_aware.h
    plugin/places/host_archive.h plugin/file/model/file_interface.h
    plugin/file/model/file_error_codes.h)
foreach(header IN LISTS TARVO_HOST_HEADERS)
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo/${header_dir} COMPONENT tarvo)
endforeach()

set(tarvo_doc_sources ${PROJECT_SOURCE_DIR}/cmake/debian)
# Debian's compressed changelog, made again when its source changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tarvo_doc_sources}/changelog)
execute_process(COMMAND gzip -9 -n -c ${tarvo_doc_sources}/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${tarvo_doc_sources}/changelog")
endif()
install(FILES ${tarvo_doc_sources}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tarvo)
# What lintian reports that is so on purpose, each with its reason.
install(FILES ${tarvo_doc_sources}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME tarvo COMPONENT tarvo)
install(FILES ${PROJECT_SOURCE_DIR}/plugin/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME README.plugin.md COMPONENT tarvo)
install(FILES ${PROJECT_SOURCE_DIR}/tests/host/example/example_host.cpp
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tarvo)

set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VENDOR "tarvo")
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "application-consistent backup of cPanel and Plesk servers")
# Below the summary line, which CPack puts first.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The plug-in libtarvo_sorn.so, which a volume-backup host loads from
/usr/lib/tarvo, runs the agents around each volume snapshot and saves the
backup's logical structure into the host's archive. The agents quill-agent
(cPanel) and brisk-agent (Plesk) freeze and thaw the panel's database server
around the snapshot, collect the panel's metadata, and restore accounts,
sites, mailboxes and databases from a mounted backup. The headers of the
host's interface to the module are in /usr/include/tarvo.")
set(CPACK_PACKAGE_CONTACT "tarvo maintainers <tarvo@example.com>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Into the build folder, never the directory cpack runs in (its staging tree is large).
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shipped programs stripped, their debug info in the tarvo-dbgsym package (.ddeb, found by
# build ID below /usr/lib/debug/.build-id). CPack splits what it installs unstripped (it needs the
# `file` and `objcopy` tools), so CPACK_STRIP_FILES stays off.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# Debian 12's runtime packages of what the plug-in links and what the agents open at run time
# (the agents link only the C library; they load the MariaDB connector, libcurl and libssl3's
# libcrypto when needed).
# The host's own libraries come with the host and are no package's dependency here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6 (>= 12), libgcc-s1, libsqlite3-0, zlib1g, libssl3, liblz4-1, libicu72, \
libjsoncpp25, libmariadb3, libcurl4")
# The outside tools a restore drives on the panel's server (tar, which it also runs, is essential).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rsync, mariadb-client")
include(CPack)
