# Run at install time for the dbgsym component (cmake/Install.cmake sets tarvo_debug_programs,
# tarvo_readelf and tarvo_objcopy): each program's debug info, compressed as Debian's debug
# packages keep it, at lib/debug/.build-id/<first two hex digits>/<the rest>.debug below the
# prefix, and the package's documents directory as the one of tarvo, which it depends on.
set(tarvo_debug_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(program IN LISTS tarvo_debug_programs)
  execute_process(COMMAND ${tarvo_readelf} -n ${program} OUTPUT_VARIABLE notes
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${program} has no build ID to file its debug info under")
  endif()
  set(dir "${tarvo_debug_root}/lib/debug/.build-id/${CMAKE_MATCH_1}")
  set(debug_file "${dir}/${CMAKE_MATCH_2}.debug")
  message(STATUS "Installing: ${debug_file}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND ${tarvo_objcopy} --only-keep-debug --compress-debug-sections
                          ${program} ${debug_file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy could not take the debug info out of ${program}")
  endif()
  # objcopy gives the copy the program's mode; the debug info is data.
  file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${debug_file}")
endforeach()
file(MAKE_DIRECTORY "${tarvo_debug_root}/share/doc")
file(CREATE_LINK tarvo "${tarvo_debug_root}/share/doc/tarvo-dbgsym" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${tarvo_debug_root}/share/doc/tarvo-dbgsym")
