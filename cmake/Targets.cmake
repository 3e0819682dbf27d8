# Conventions shared by every folder:
#   tarvo_library(NAME [DEPS ...])    a static library of the folder's *.cpp (and internal/*.cpp),
#                                     leaving out tests, benchmarks and mains; include paths from
#                                     the repository root.
#   tarvo_tests(NAME [DEPS ...])      one GoogleTest program of the folder's *_test.cpp; the
#                                     *_integration_test.cpp files go in a second program whose
#                                     tests carry the labels given by LABELS (default "root").
function(tarvo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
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
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS root)
  endif()
  file(GLOB unit CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*_test.cpp)
  set(integration ${unit})
  list(FILTER unit EXCLUDE REGEX "_integration_test\\.cpp$")
  list(FILTER integration INCLUDE REGEX "_integration_test\\.cpp$")
  if(unit)
    add_executable(${name}_tests ${unit})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
  if(integration)
    add_executable(${name}_integration_tests ${integration})
    target_link_libraries(${name}_integration_tests
                          PRIVATE ${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_integration_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
