# What `cmake --install` lays down and the Debian package (CPack) carries: the plug-in directory a
# volume-backup host loads `libtarvo_sorn.so` from, with both agents beside it (the plug-in runs
# "<its directory>/quill-agent" or "brisk-agent"). The host provides its own libraries
# (libhostcommon, libskrivo, libjunova, libkernix): they are not installed, and the installed
# module keeps no run path into the build tree.
include(GNUInstallDirs)

# Fixed below the prefix, not GNUInstallDirs' libdir, which turns into a multiarch path for /usr.
set(TARVO_PLUGIN_DIR lib/tarvo
    CACHE STRING "Where the plug-in and its agents are installed, below the prefix")

install(TARGETS tarvo_sorn LIBRARY DESTINATION ${TARVO_PLUGIN_DIR} COMPONENT tarvo)
install(TARGETS quill-agent brisk-agent RUNTIME DESTINATION ${TARVO_PLUGIN_DIR} COMPONENT tarvo)
install(FILES ${PROJECT_SOURCE_DIR}/plugin/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME README.plugin.md COMPONENT tarvo)

set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VENDOR "tarvo")
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Application-consistent backup of cPanel and Plesk servers: plug-in and agents")
set(CPACK_PACKAGE_CONTACT "tarvo maintainers <tarvo@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Debian 12's runtime packages of what the plug-in links and what the agents open at run time
# (the agents link only the C library; they load the MariaDB connector and libcurl when needed).
# The host's own libraries come with the host and are no package's dependency here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6 (>= 12), libgcc-s1, libsqlite3-0, zlib1g, libssl3, liblz4-1, libicu72, \
libjsoncpp25, libmariadb3, libcurl4")
# The outside tools a restore drives on the panel's server.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rsync, mariadb-client, tar")
include(CPack)
