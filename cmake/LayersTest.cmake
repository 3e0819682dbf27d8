# Proves that the dependency check (Layers.cmake) passes the tree as it stands and stops what is
# planted in a copy of it: includes and links of undeclared folders (upward, the plug-in using the
# agents, one panel or one item storage using another, the client and the bridge using each other
# or a storage), another folder's internal/ header, a room of plugin/archive including one of a
# later floor, test code in production code, and declarations that break the graph's rules.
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

# A copy of the tree's sources and declarations, where includes and declarations are planted.
set(copy ${WORK}/tree)
foreach(folder IN LISTS FOLDERS)
  if(IS_DIRECTORY "${SOURCE}/${folder}")
    get_filename_component(parent "${copy}/${folder}" DIRECTORY)
    file(COPY "${SOURCE}/${folder}" DESTINATION "${parent}" FILES_MATCHING
         PATTERN "*.h" PATTERN "*.hpp" PATTERN "*.inc" PATTERN "*.c" PATTERN "*.cc"
         PATTERN "*.cpp" PATTERN "CMakeLists.txt")
  endif()
endforeach()
expect_includes(${copy} PASS)

# Every declaring folder has a README whose "May use" paragraph names what it declares.
foreach(folder IN LISTS FOLDERS)
  if(NOT EXISTS ${SOURCE}/${folder}/CMakeLists.txt)
    continue()
  endif()
  file(READ ${SOURCE}/${folder}/CMakeLists.txt text)
  string(REGEX MATCH "tarvo_uses\\(([^)]*)\\)" declaration "${text}")
  string(REGEX MATCHALL "[a-z][a-z0-9_/]*" declared "${CMAKE_MATCH_1}")
  if(NOT EXISTS ${SOURCE}/${folder}/README.md)
    message(FATAL_ERROR "${folder} has no README.md")
  endif()
  file(READ ${SOURCE}/${folder}/README.md readme)
  string(FIND "${readme}" "May use" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${folder}/README.md does not say what the folder may use")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 readme)
  string(FIND "${readme}" "\n\n" end)
  string(SUBSTRING "${readme}" 0 ${end} readme)
  string(REGEX MATCHALL "`[a-z][a-z0-9_/]*`" named "${readme}")
  list(TRANSFORM named REPLACE "`" "")
  list(FILTER named EXCLUDE REGEX "^tarvo_uses$")
  list(SORT declared)
  list(SORT named)
  if(NOT named STREQUAL declared)
    message(FATAL_ERROR "${folder}/README.md names \"${named}\" as what it may use, its \
CMakeLists.txt declares \"${declared}\"")
  endif()
endforeach()

set(planted ${copy}/plugin/foundation/system/module_exit.h)
file(READ ${planted} original)
file(APPEND ${planted} "#include \"plugin/foundation/threads/mutex.h\"\n")
expect_includes(${copy} "plugin/foundation/system/module_exit.h (plugin/foundation/system) \
includes plugin/foundation/threads/mutex.h of plugin/foundation/threads, which \
plugin/foundation/system does not declare")
file(WRITE ${planted} "${original}")

set(planted ${copy}/plugin/foundation/threads/event.cpp)
file(READ ${planted} original_event)
file(APPEND ${planted} "  #  include <plugin/foundation/errors/internal/stack_walk.h>\n")
expect_includes(${copy} "plugin/foundation/threads/event.cpp (plugin/foundation/threads) \
includes plugin/foundation/errors/internal/stack_walk.h, private to plugin/foundation/errors")
file(WRITE ${planted} "${original_event}")

# A new source of `folder` in the copy, including `header`; `expected` as for expect_includes.
function(expect_planted_include folder source header expected)
  file(WRITE ${copy}/${folder}/${source} "#include \"${header}\"\n")
  expect_includes(${copy} "${expected}")
  file(REMOVE ${copy}/${folder}/${source})
endfunction()

expect_planted_include(plugin/file layers_plant.cpp agents/base/error.h
  "plugin/file/layers_plant.cpp (plugin/file) includes agents/base/error.h of agents/base, which \
plugin/file does not declare")
expect_planted_include(agents/plesk layers_plant.cpp agents/cpanel/quill_command.h
  "agents/plesk/layers_plant.cpp (agents/plesk) includes agents/cpanel/quill_command.h of \
agents/cpanel, which agents/plesk does not declare")
expect_planted_include(plugin/storage/archive2 layers_plant.cpp plugin/storage/ranked/bunch_table.h
  "plugin/storage/archive2/layers_plant.cpp (plugin/storage/archive2) includes \
plugin/storage/ranked/bunch_table.h of plugin/storage/ranked, which plugin/storage/archive2 does not \
declare")
expect_planted_include(plugin/bridge layers_plant.cpp plugin/client/archive_session.h
  "plugin/bridge/layers_plant.cpp (plugin/bridge) includes plugin/client/archive_session.h of \
plugin/client, which plugin/bridge does not declare")
expect_planted_include(plugin/bridge layers_plant_test.cpp plugin/client/archive_session.h
  "plugin/bridge/layers_plant_test.cpp (plugin/bridge) includes plugin/client/archive_session.h of \
plugin/client, which plugin/bridge does not declare")
expect_planted_include(plugin/bridge layers_plant.cpp plugin/storage/ranked/storage_version.h
  "plugin/bridge/layers_plant.cpp (plugin/bridge) includes plugin/storage/ranked/storage_version.h \
of plugin/storage/ranked, which plugin/bridge does not declare")
expect_planted_include(agents/plesk layers_plant.cpp tests/panel/testing/panel_sandbox.h
  "agents/plesk/layers_plant.cpp (agents/plesk) includes tests/panel/testing/panel_sandbox.h, \
test code, in production code")
expect_planted_include(agents/dbserver layers_plant.cpp agents/core/db/testing/mariadb_test_server.h
  "agents/dbserver/layers_plant.cpp (agents/dbserver) includes \
agents/core/db/testing/mariadb_test_server.h, test code, in production code")
expect_planted_include(plugin/file layers_plant.cpp plugin/file/model/testing/fake_file.h
  "plugin/file/layers_plant.cpp (plugin/file) includes plugin/file/model/testing/fake_file.h, \
test code, in production code")
# A sub-folder's internal/ headers are private to it inside its own folder too.
expect_planted_include(plugin/file/cache layers_plant.cpp plugin/file/zip/internal/exact_read.h
  "plugin/file/cache/layers_plant.cpp (plugin/file) includes \
plugin/file/zip/internal/exact_read.h, private to plugin/file/zip")
expect_planted_include(plugin/file/zip layers_plant_test.cpp plugin/file/zip/internal/exact_read.h
                       PASS)
# Inside a folder stacked on floors (plugin/archive), production code of a room includes no room
# of a later floor; its tests may, and a floor's rooms include one another.
expect_planted_include(plugin/archive/internal/read layers_plant.cpp
                       plugin/archive/internal/write/output_archive.h
  "plugin/archive/internal/read/layers_plant.cpp (plugin/archive) includes \
plugin/archive/internal/write/output_archive.h of internal/write, a floor above internal/read")
expect_planted_include(plugin/archive/internal/model layers_plant.h plugin/archive/open_archive.h
  "plugin/archive/internal/model/layers_plant.h (plugin/archive) includes \
plugin/archive/open_archive.h of the top level, a floor above internal/model")
expect_planted_include(plugin/archive/internal/read layers_plant_test.cpp
                       plugin/archive/internal/write/output_archive.h PASS)
expect_planted_include(plugin/archive layers_plant.cpp
                       plugin/archive/internal/facade/input_archive_impl.h PASS)
# Tests use what their folder declares for them, test code of declared folders included.
expect_planted_include(agents/dbserver layers_plant_test.cpp
                       agents/core/db/testing/mariadb_test_server.h PASS)
expect_planted_include(agents/plesk layers_plant_test.cpp tests/panel/testing/panel_sandbox.h
                       PASS)

# A declaration planted in the copy: `uses` added to what `folder` declares.
function(expect_declaration folder uses expected)
  set(lists ${copy}/${folder}/CMakeLists.txt)
  file(READ ${lists} original)
  string(REPLACE "tarvo_uses(" "tarvo_uses(${uses} " planted "${original}")
  file(WRITE ${lists} "${planted}")
  expect_includes(${copy} "${expected}")
  file(WRITE ${lists} "${original}")
endfunction()

expect_declaration(plugin/file agents/base
  "plugin/file declares agents/base: the agents and the plug-in never use each other")
expect_declaration(agents/plesk agents/cpanel
  "agents/plesk declares agents/cpanel: one panel never uses the other")
# The storages sit side by side: what two of them share lies below them all.
foreach(pair IN ITEMS "plugin/storage/incremental>plugin/storage/ranked"
                      "plugin/storage/archive2>plugin/storage/ranked"
                      "plugin/storage/archive2>plugin/storage/incremental")
  string(REPLACE ">" ";" pair "${pair}")
  list(GET pair 0 user)
  list(GET pair 1 used)
  expect_declaration(${user} ${used} "${user} declares ${used}: one storage never uses another")
endforeach()
# Their tests neither.
expect_declaration(plugin/storage/incremental "TESTS plugin/storage/ranked"
  "plugin/storage/incremental declares plugin/storage/ranked: one storage never uses another")
# The client and the bridge neither, in either direction and in tests: what both use lies in
# plugin/protocol, what joins them above both.
expect_declaration(plugin/bridge plugin/client
  "plugin/bridge declares plugin/client: the client and the bridge never use each other")
expect_declaration(plugin/bridge "TESTS plugin/client"
  "plugin/bridge declares plugin/client: the client and the bridge never use each other")
expect_declaration(plugin/client plugin/bridge
  "plugin/client declares plugin/bridge: the client and the bridge never use each other")
# Nor does either side name a storage in production code: the session above them chooses those.
foreach(used IN ITEMS plugin/storage/ranked plugin/storage/chains)
  expect_declaration(plugin/bridge ${used} "plugin/bridge declares ${used} for production code: \
the session chooses the storages, its sides never name one")
endforeach()
expect_declaration(plugin/client plugin/storage/archive2 "plugin/client declares \
plugin/storage/archive2 for production code: the session chooses the storages, its sides never \
name one")
# Their tests may.
set(lists ${copy}/plugin/bridge/CMakeLists.txt)
file(READ ${lists} original)
string(REPLACE "TESTS " "TESTS plugin/storage/ranked " planted "${original}")
file(WRITE ${lists} "${planted}")
expect_includes(${copy} PASS)
file(WRITE ${lists} "${original}")
expect_declaration(agents/cpanel tests/panel
  "agents/cpanel declares tests/panel for production code, which only tests use")
expect_declaration(agents/base agents/exec "agents/base declares agents/exec, listed after it")

# The link check runs while a project is configured: a small project of the tree's folders, each
# with its real declaration and one C library per target, linked as `links` says ("a>b": a links b).
set(link_folders agents/base agents/core agents/dbserver agents/cpanel agents/plesk plugin/file
                 plugin/storage/ranked plugin/storage/incremental)
set(link_targets agents/base:agent_base agents/core:agent_core agents/core:agent_core_testing
                 agents/dbserver:agent_dbserver agents/cpanel:agent_cpanel agents/plesk:agent_plesk
                 plugin/file:tarvo_file plugin/storage/ranked:tarvo_storage_ranked
                 plugin/storage/incremental:tarvo_storage_incremental)
set(tree_links "agent_core>agent_base" "agent_core_testing>agent_core" "agent_dbserver>agent_core"
               "agent_cpanel>agent_dbserver" "agent_plesk>agent_dbserver")
set(project ${WORK}/links)
foreach(folder IN LISTS link_folders)
  file(READ ${SOURCE}/${folder}/CMakeLists.txt text)
  string(REGEX MATCH "tarvo_uses\\([^)]*\\)" declaration "${text}")
  file(WRITE ${project}/${folder}/CMakeLists.txt "${declaration}\n")
endforeach()
foreach(folder_target IN LISTS link_targets)
  string(REPLACE ":" ";" folder_target "${folder_target}")
  list(GET folder_target 0 folder)
  list(GET folder_target 1 target)
  file(WRITE ${project}/${folder}/${target}.c "int ${target}(void) { return 0; }\n")
  file(APPEND ${project}/${folder}/CMakeLists.txt "add_library(${target} STATIC ${target}.c)\n")
endforeach()

# Configures the project (one build directory, so the compiler is probed once) with `links` and
# the CMake code given after `expected`, run before the check.
function(expect_links name links expected)
  list(JOIN ARGN "\n" extra)
  set(link_lines "")
  foreach(link IN LISTS links)
    string(REPLACE ">" ";" link "${link}")
    list(GET link 0 from)
    list(GET link 1 to)
    string(APPEND link_lines "target_link_libraries(${from} PRIVATE ${to})\n")
  endforeach()
  file(WRITE ${project}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(layers LANGUAGES C)
include(${check})
set(folders \"${FOLDERS}\")
foreach(folder IN ITEMS ${link_folders})
  add_subdirectory(\${folder})
endforeach()
${link_lines}
${extra}
tarvo_check_links(\${CMAKE_CURRENT_SOURCE_DIR} \"\${folders}\")
")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${project}/build
                  RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(expected STREQUAL "PASS")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the link check rejects the tree's links:\n${output}")
    endif()
  elseif(result EQUAL 0)
    message(FATAL_ERROR "the link check passes ${name}, expected: ${expected}")
  else()
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the link check fails without \"${expected}\":\n${output}")
    endif()
  endif()
endfunction()

expect_links(downward "${tree_links}" PASS)
expect_links(upward "${tree_links};agent_base>agent_core"
             "agent_base (agents/base) links agent_core of agents/core, which agents/base does not \
declare")
expect_links(panels "${tree_links};agent_plesk>agent_cpanel"
             "agent_plesk (agents/plesk) links agent_cpanel of agents/cpanel, which agents/plesk \
does not declare")
expect_links(storages "${tree_links};tarvo_storage_incremental>tarvo_storage_ranked"
             "tarvo_storage_incremental (plugin/storage/incremental) links tarvo_storage_ranked of \
plugin/storage/ranked, which plugin/storage/incremental does not declare")
expect_links(plugin_to_agents "${tree_links};tarvo_file>agent_base"
             "tarvo_file (plugin/file) links agent_base of agents/base, which plugin/file does not \
declare")
expect_links(testing_library "${tree_links};agent_dbserver>agent_core_testing"
             "agent_dbserver (agents/dbserver) links agent_core_testing, test code, in production \
code")
# A folder's library (marked as tarvo_library marks it) links the libraries of what its folder
# declares for production code, never another folder's test support.
set(derived_links "${tree_links}")
list(REMOVE_ITEM derived_links "agent_core>agent_base" "agent_dbserver>agent_core")
expect_links(derived "${derived_links}" PASS
  "set_property(TARGET agent_core agent_dbserver PROPERTY TARVO_FOLDER_LIBRARY ON)"
  "tarvo_link_declared(\${CMAKE_CURRENT_SOURCE_DIR} \"\${folders}\")"
  "get_target_property(core agent_core LINK_LIBRARIES)"
  "get_target_property(dbserver agent_dbserver LINK_LIBRARIES)"
  "if(NOT agent_base IN_LIST core OR NOT agent_core IN_LIST dbserver"
  "   OR agent_core_testing IN_LIST dbserver)"
  "  message(FATAL_ERROR \"derived links: agent_core \${core}, agent_dbserver \${dbserver}\")"
  "endif()")
# Such a library that names a declared folder's library itself says it twice.
expect_links(restated "${tree_links}"
             "agent_core (agents/core) names agent_base of agents/base itself: tarvo_uses declares \
the folders, and the library links theirs from that"
  "set_property(TARGET agent_core PROPERTY TARVO_FOLDER_LIBRARY ON)"
  "tarvo_link_declared(\${CMAKE_CURRENT_SOURCE_DIR} \"\${folders}\")")
file(REMOVE_RECURSE "${WORK}")
