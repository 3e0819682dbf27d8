# Proves that the folder-order check (Layers.cmake) passes the tree as it stands and stops a
# planted upward include, a planted use of another folder's internal/ header and an upward link.
#   cmake -DSOURCE=<repository> -DFOLDERS="a;b" -DWORK=<scratch directory> -P LayersTest.cmake
cmake_minimum_required(VERSION 3.25)

set(check ${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# Runs the include check over `tree`; `expected` is PASS or the text the failure must contain.
function(expect_includes tree expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} "-DFOLDERS=${FOLDERS}" -P ${check}
                  RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")  # CMake wraps long message lines
  if(expected STREQUAL "PASS")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the include check rejects ${tree}:\n${output}")
    endif()
  elseif(result EQUAL 0)
    message(FATAL_ERROR "the include check passes ${tree}, expected: ${expected}")
  else()
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the include check fails without \"${expected}\":\n${output}")
    endif()
  endif()
endfunction()

# A copy of the tree's sources, where includes are planted.
set(copy ${WORK}/tree)
foreach(folder IN LISTS FOLDERS)
  if(IS_DIRECTORY "${SOURCE}/${folder}")
    get_filename_component(parent "${copy}/${folder}" DIRECTORY)
    file(COPY "${SOURCE}/${folder}" DESTINATION "${parent}" FILES_MATCHING
         PATTERN "*.h" PATTERN "*.hpp" PATTERN "*.inc" PATTERN "*.c" PATTERN "*.cc"
         PATTERN "*.cpp")
  endif()
endforeach()
expect_includes(${copy} PASS)

set(planted ${copy}/plugin/foundation/system/module_exit.h)
file(READ ${planted} original)
file(APPEND ${planted} "#include \"plugin/foundation/threads/mutex.h\"\n")
expect_includes(${copy} "plugin/foundation/system/module_exit.h (plugin/foundation/system) \
includes plugin/foundation/threads/mutex.h of plugin/foundation/threads, listed after it")
file(WRITE ${planted} "${original}")

set(planted ${copy}/plugin/foundation/threads/event.cpp)
file(APPEND ${planted} "  #  include <plugin/foundation/errors/internal/stack_walk.h>\n")
expect_includes(${copy} "plugin/foundation/threads/event.cpp (plugin/foundation/threads) \
includes plugin/foundation/errors/internal/stack_walk.h, private to plugin/foundation/errors")

# The link check runs while a project is configured: a two-folder project, linked each way.
function(expect_links name low_links_high expected)
  set(project ${WORK}/${name})
  file(MAKE_DIRECTORY ${project}/low ${project}/high)
  file(WRITE ${project}/low/low.c "int low(void) { return 0; }\n")
  file(WRITE ${project}/high/high.c "int high(void) { return 0; }\n")
  if(low_links_high)
    set(low_link "target_link_libraries(low PRIVATE high)")
  else()
    set(high_link "target_link_libraries(high PUBLIC low)")
  endif()
  file(WRITE ${project}/low/CMakeLists.txt "add_library(low STATIC low.c)\n${low_link}\n")
  file(WRITE ${project}/high/CMakeLists.txt "add_library(high STATIC high.c)\n${high_link}\n")
  file(WRITE ${project}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(layers LANGUAGES C)
include(${check})
set(folders low high)
add_subdirectory(high)
add_subdirectory(low)
tarvo_check_links(\${CMAKE_CURRENT_SOURCE_DIR} \"\${folders}\")
")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${project}/build
                  RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(expected STREQUAL "PASS")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the link check rejects a downward link:\n${output}")
    endif()
  elseif(result EQUAL 0)
    message(FATAL_ERROR "the link check passes an upward link")
  else()
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the link check fails without \"${expected}\":\n${output}")
    endif()
  endif()
endfunction()

expect_links(downward FALSE PASS)
expect_links(upward TRUE "low (low) links high of high, listed after it")
file(REMOVE_RECURSE "${WORK}")
