# Conventions shared by every folder:
#   tarvo_library(NAME [DEPS ...] [SUBDIRS ...])
#                                     a static library of the folder's *.cpp (and internal/*.cpp),
#                                     and those of each sub-folder SUBDIRS names, leaving out tests,
#                                     benchmarks and mains; include paths from the repository root.
#                                     It links the libraries of the folders its folder declares
#                                     (tarvo_link_declared, cmake/Layers.cmake): DEPS name only
#                                     third-party libraries and the folder's own.
#   tarvo_tests(NAME [DEPS ...] [SUBDIRS ...])
#                                     one GoogleTest program of the folder's *_test.cpp (and those
#                                     of the SUBDIRS); the *_integration_test.cpp files go in a
#                                     second program whose tests carry the labels given by LABELS
#                                     (default "root").
include(${CMAKE_CURRENT_LIST_DIR}/TestLabels.cmake)

# Unity builds: most of a source's compile time goes to parsing the headers it shares with its
# neighbours (the standard library, GoogleTest, nlohmann-json), so each library and test program
# compiles its sources in batches of TARVO_UNITY_BATCH, one compiler run per batch. Sixteen take
# an eighth less compile time than eight (a two-core CI build is two and a half minutes shorter)
# and still leave a fifteen-core build work for every core. Names local to a source
# (anonymous namespaces, static functions, file-local macros) must be unique within its folder,
# except the file-local names every source may have by convention (TARVO_UNITY_LOCAL_NAMES: the
# plug-in's error site constants), which the batch renames per source. A source with compile
# options of its own is compiled alone (CMake leaves it out of batches).
set(TARVO_UNITY_BATCH 16 CACHE STRING "Sources per unity batch (cmake/Targets.cmake)")
set(TARVO_UNITY_LOCAL_NAMES kSiteConstant kTestSite)
set(before "#define TARVO_UNITY_JOIN2(a, b) a##b\n#define TARVO_UNITY_JOIN(a, b) TARVO_UNITY_JOIN2(a, b)")
set(after "")
foreach(local IN LISTS TARVO_UNITY_LOCAL_NAMES)
  string(APPEND before "\n#define ${local} TARVO_UNITY_JOIN(${local}_, TARVO_UNITY_ID)")
  string(APPEND after "#undef ${local}\n")
endforeach()
set(TARVO_UNITY_BEFORE "${before}")
set(TARVO_UNITY_AFTER "${after}")
unset(before)
unset(after)

function(tarvo_unity target)
  if(NOT TARVO_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${TARVO_UNITY_BATCH}
    UNITY_BUILD_UNIQUE_ID TARVO_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "${TARVO_UNITY_BEFORE}"
    UNITY_BUILD_CODE_AFTER_INCLUDE "${TARVO_UNITY_AFTER}")
endfunction()

# Test code is compiled without optimisation: it mostly calls the optimised libraries it tests,
# and its share of the compile (GoogleTest's expansions) costs a fifth less at -O0. Benchmarks
# are built elsewhere and stay optimised. The checked string and memory calls need the optimiser.
function(tarvo_test_program target)
  target_compile_options(${target} PRIVATE -O0 -U_FORTIFY_SOURCE)
  tarvo_unity(${target})
endfunction()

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
    tarvo_unity(${name})
  else()  # headers only, so far
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  set_property(TARGET ${name} PROPERTY TARVO_FOLDER_LIBRARY ON)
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
    tarvo_test_program(${name}_tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
    tarvo_label_tests(${name}_tests unit)
  endif()
  if(integration)
    add_executable(${name}_integration_tests ${integration})
    tarvo_test_program(${name}_integration_tests)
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
