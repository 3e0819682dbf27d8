# What `cmake --install` lays down and the Debian package (CPack) carries: the plug-in directory a
# volume-backup host loads `libtarvo_sorn.so` from, with both agents beside it (the plug-in runs
# "<its directory>/quill-agent" or "brisk-agent"), and the headers of the host's interface to the
# module. The host provides its own libraries (libhostcommon, libskrivo, libjunova, libkernix):
# they are not installed, and the installed module keeps no run path into the build tree.
include(GNUInstallDirs)

# Fixed below the prefix, not GNUInstallDirs' libdir, which turns into a multiarch path for /usr.
set(TARVO_PLUGIN_DIR lib/tarvo
    CACHE STRING "Where the plug-in and its agents are installed, below the prefix")

# The three programs are all the install and the package take from the build; a build of what one
# demo runs lacks one of them: say which targets to build rather than only which file is missing.
set(tarvo_package_targets "tarvo_sorn quill-agent brisk-agent")
install(CODE "foreach(program \"$<TARGET_FILE:tarvo_sorn>\" \"$<TARGET_FILE:quill-agent>\" \
\"$<TARGET_FILE:brisk-agent>\")
  if(NOT EXISTS \"\${program}\")
    message(FATAL_ERROR \"\${program} is not built: build the programs the install takes first \"
                        \"(cmake --build ${CMAKE_BINARY_DIR} --target ${tarvo_package_targets})\")
  endif()
endforeach()" ALL_COMPONENTS)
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

# The admin's and the integrator's documents, cut from the tree's own so that they say what the
# tree says: agents/ADMIN.md below its title, the restore request, and plugin/README.md from its
# part for the integrator on. Links into the tree become the names the documents are installed
# under; the install test holds every file they name to being installed.
set(tarvo_doc_names
    agents/RESTORE-REQUEST.md RESTORE-REQUEST.md plugin/README.md README.plugin.md
    tests/host/example/example_host.cpp examples/example_host.cpp)
# tarvo_doc_part(<source> <heading> <line that ends it> <title> <output>): what follows the heading
# up to the ending line (the end of the file when empty), under the title.
function(tarvo_doc_part source first end title output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
  file(READ ${PROJECT_SOURCE_DIR}/${source} text)
  # A heading on the first line is found as well as one further down.
  string(PREPEND text "\n")
  string(FIND "${text}" "\n${first}\n" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "${source} has no line \"${first}\" for ${output}")
  endif()
  string(LENGTH "\n${first}\n" skip)
  math(EXPR begin "${begin} + ${skip}")
  string(SUBSTRING "${text}" ${begin} -1 text)
  if(end)
    string(FIND "${text}" "\n${end}" stop)
    if(stop EQUAL -1)
      message(FATAL_ERROR "${source} has no \"${end}\" after \"${first}\" for ${output}")
    endif()
    string(SUBSTRING "${text}" 0 ${stop} text)
  endif()
  set(names ${tarvo_doc_names})
  while(names)
    list(POP_FRONT names tree installed)
    string(REPLACE "${tree}" "${installed}" text "${text}")
  endwhile()
  string(STRIP "${text}" text)
  file(WRITE ${CMAKE_BINARY_DIR}/doc/${output} "# ${title}\n\n${text}\n")
endfunction()
tarvo_doc_part(agents/ADMIN.md "# The agents, for the admin" "" "tarvo: the agents"
               README.agents.md)
tarvo_doc_part(plugin/README.md "## For the integrator" "May use"
               "tarvo: the plug-in, for the integrator" README.plugin.md)
install(FILES ${CMAKE_BINARY_DIR}/doc/README.agents.md ${CMAKE_BINARY_DIR}/doc/README.plugin.md
              ${PROJECT_SOURCE_DIR}/agents/RESTORE-REQUEST.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tarvo)
install(FILES ${PROJECT_SOURCE_DIR}/tests/host/example/example_host.cpp
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tarvo)

# The programs' debug info, in the layout of Debian's debug packages: /usr/lib/debug/.build-id/
# <first two hex digits of the build ID>/<the rest>.debug, which a debugger finds from the build ID
# the stripped program keeps. Only when asked for (`--component dbgsym`, and the package).
install(CODE "set(tarvo_debug_programs \"$<TARGET_FILE:tarvo_sorn>;$<TARGET_FILE:quill-agent>;\
$<TARGET_FILE:brisk-agent>\")
set(tarvo_readelf \"${CMAKE_READELF}\")
set(tarvo_objcopy \"${CMAKE_OBJCOPY}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallDebugInfo.cmake\")"
        COMPONENT dbgsym EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VENDOR "tarvo")
set(CPACK_PACKAGE_VERSION 1.0.0)
# Two packages, one per component, each as the Debian tools would make it: `tarvo`, and
# `tarvo-dbgsym` with the debug info of its programs, the programs stripped in the first.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tarvo dbgsym)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_TARVO_PACKAGE_NAME tarvo)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME tarvo-dbgsym)
# Each description's first line is its summary.
set(CPACK_DEBIAN_TARVO_DESCRIPTION
    "application-consistent backup of cPanel and Plesk servers
The plug-in libtarvo_sorn.so, which a volume-backup host loads from
/usr/lib/tarvo, runs the agents around each volume snapshot and saves the
backup's logical structure into the host's archive. The agents quill-agent
(cPanel) and brisk-agent (Plesk) freeze and thaw the panel's database server
around the snapshot, collect the panel's metadata, and restore accounts,
sites, mailboxes and databases from a mounted backup. The headers of the
host's interface to the module are in /usr/include/tarvo.")
set(CPACK_DEBIAN_DBGSYM_DESCRIPTION
    "debug symbols for tarvo
The debug info of libtarvo_sorn.so, quill-agent and brisk-agent, below
/usr/lib/debug/.build-id, where a debugger finds it by the programs' build IDs.")
set(CPACK_PACKAGE_CONTACT "tarvo maintainers <tarvo@example.com>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Into the build folder, never the directory cpack runs in (its staging tree is large).
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Debian 12's runtime packages of what the plug-in links and what the agents open at run time
# (the agents link only the C library; they load the MariaDB connector, libcurl and libssl3's
# libcrypto when needed), at the versions dpkg-shlibdeps derives from the programs' symbols (the
# install test holds them to it). The C library's is one release: the static libm the agents carry
# reaches into it for errno, a symbol private to each release of it.
# The host's own libraries come with the host and are no package's dependency here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>> 2.36), libc6 (<< 2.37), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), \
libsqlite3-0 (>= 3.39.0), zlib1g (>= 1:1.1.4), libssl3 (>= 3.0.0), liblz4-1 (>= 0.0~r127), \
libicu72 (>= 72.1~rc-1~), libjsoncpp25 (>= 1.9.5), libmariadb3, libcurl4")
# The outside tools a restore drives on the panel's server (tar, which it also runs, is essential).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rsync, mariadb-client")
# The debug info belongs to the one build of tarvo it was split from.
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "tarvo (= ${CPACK_PACKAGE_VERSION})")
set(CPACK_DEBIAN_DBGSYM_PACKAGE_RECOMMENDS "")
# Purge removes what the programs made (the logs, the plug-in's scratch directory); the script
# keeps its mode.
configure_file(${tarvo_doc_sources}/postrm.in ${CMAKE_BINARY_DIR}/debian/postrm @ONLY)
set(CPACK_DEBIAN_TARVO_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
