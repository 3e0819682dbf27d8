# Conventions shared by every folder:
#   tarvo_library(NAME [DEPS ...] [SUBDIRS ...])
#                                     a static library of the folder's *.cpp (and internal/*.cpp),
#                                     and those of each sub-folder SUBDIRS names, leaving out tests,
#                                     benchmarks and mains; include paths from the repository root.
#   tarvo_tests(NAME [DEPS ...] [SUBDIRS ...])
#                                     one GoogleTest program of the folder's *_test.cpp (and those
#                                     of the SUBDIRS); the *_integration_test.cpp files go in a
#                                     second program whose tests carry the labels given by LABELS
#                                     (default "root").
include(${CMAKE_CURRENT_LIST_DIR}/TestLabels.cmake)

# tarvo_label_tests(PROGRAM LABELS) after the program's gtest_discover_tests: its tests named in
# TARVO_SLOW_TESTS or TARVO_ROOT_TESTS carry the label "slow" or "root" besides LABELS (those the
# discovery gave them). CTest reads the file this writes after the discovered tests, and a test's
# labels are set whole, hence LABELS; names that are gone are ignored.
function(tarvo_label_tests program labels)
  set(tests "")
  foreach(label slow root)
    string(TOUPPER ${label} list)
    foreach(entry IN LISTS TARVO_${list}_TESTS)
      if(entry MATCHES "^${program}:(.+)$")
        list(APPEND tests ${CMAKE_MATCH_1})
        list(APPEND extra_${CMAKE_MATCH_1} ${label})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES tests)
  set(lines "")
  foreach(test IN LISTS tests)
    set(all ${labels} ${extra_${test}})
    string(APPEND lines "set_tests_properties([==[${test}]==] PROPERTIES LABELS [==[${all}]==])\n")
  endforeach()
  if(lines)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${program}_labels.cmake "${lines}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                 ${CMAKE_CURRENT_BINARY_DIR}/${program}_labels.cmake)
  endif()
endfunction()

# The globs of `pattern` in the current folder, its internal/ and those of each of `subdirs`.
function(_tarvo_glob out pattern subdirs)
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(subdir IN LISTS subdirs)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${subdir})
  endforeach()
  set(globs "")
  foreach(dir IN LISTS dirs)
    list(APPEND globs ${dir}/${pattern} ${dir}/internal/${pattern})
  endforeach()
  file(GLOB files CONFIGURE_DEPENDS ${globs})
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

function(tarvo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SUBDIRS" ${ARGN})
  _tarvo_glob(sources "*.cpp" "${ARG_SUBDIRS}")
  list(FILTER sources EXCLUDE REGEX "(_test|_bench|_main)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()  # headers only, so far
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

function(tarvo_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;SUBDIRS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS root)
  endif()
  _tarvo_glob(unit "*_test.cpp" "${ARG_SUBDIRS}")
  set(integration ${unit})
  list(FILTER unit EXCLUDE REGEX "_integration_test\\.cpp$")
  list(FILTER integration INCLUDE REGEX "_integration_test\\.cpp$")
  if(unit)
    add_executable(${name}_tests ${unit})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
    tarvo_label_tests(${name}_tests unit)
  endif()
  if(integration)
    add_executable(${name}_integration_tests ${integration})
    target_link_libraries(${name}_integration_tests
                          PRIVATE ${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_integration_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${ARG_LABELS}")
    tarvo_label_tests(${name}_integration_tests "${ARG_LABELS}")
  endif()
endfunction()

# tarvo_unit_test_target(NAME [EXTRA ...]) after the folders: a target that builds every unit-test
# program (a *_tests executable that is neither *_integration_tests nor e2e_tests) with what it
# depends on, and the EXTRA targets unit-labelled script tests run (scripts/test --quick).
function(tarvo_unit_test_target name)
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  set(programs "")
  set(directories ${CMAKE_CURRENT_SOURCE_DIR})
  while(directories)
    list(POP_FRONT directories directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${children})
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$"
         AND NOT target MATCHES "(_integration_tests|^e2e_tests)$")
        list(APPEND programs ${target})
      endif()
    endforeach()
  endwhile()
  add_custom_target(${name} DEPENDS ${programs} ${ARG_EXTRA})
endfunction()
