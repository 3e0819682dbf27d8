# The declared dependency graph. Each folder of TARVO_FOLDERS names, once in its CMakeLists.txt, the
# folders it may use, as agents/core does:
#
#   tarvo_uses(agents/base agents/exec agents/ovra)
#
# Production code may include and link the folders before TESTS; tests (*_test.cpp, testing/,
# fuzz mains) may use both lists (agents/dbserver's tests add "TESTS tests/panel"). A folder of
# tests alone (tests/e2e, bench, the test host) says TEST_FOLDER and lists everything it uses. A
# file or target belongs to the longest listed folder that contains it, so plugin/foundation/text
# is a folder of its own.
#
# A folder whose one library spans several rooms (sub-folders) may stack them on floors, from the
# bottom up, once in its CMakeLists.txt; rooms joined by "+" share a floor, "." is the folder's own
# top level, and a room may be a single file. The rooms that are directories come back in the
# variable named first, for tarvo_library's SUBDIRS:
#
#   tarvo_floors(archive_rooms crypt internal/model+internal/item_tree_walk.h internal/read ...)
#
# Configuration stops, one line per violation, when
#   - a source includes, or a target links, a folder its folder does not declare;
#   - production code of a room includes a room of a later floor of its folder (tests and testing/,
#     which is on no floor, may reach every floor);
#   - a source includes another folder's internal/ headers, or those of a sub-folder of its own
#     folder that does not hold it (plugin/file/zip/internal/ is for plugin/file/zip alone);
#   - production code includes a testing/ header or links a *_testing library;
#   - a declaration names a folder listed after its own (so the graph has no cycles), the agents
#     and the plug-in use each other, one panel uses the other, one item storage uses another, the
#     client and the bridge use each other, either of them uses an item storage or what the storages
#     share in production code, or production code tests/panel.
#
# The declaration is the only list of a folder's uses: tarvo_library marks the library it makes, and
# tarvo_link_declared links each marked library of a folder of production code to the libraries of
# the folders declared for production code, and stops when such a library names another listed
# folder's library itself.
#
#   include(cmake/Layers.cmake)
#   tarvo_link_declared(<root> <folders>)   after the folders: links the marked libraries
#   tarvo_check_includes(<root> <folders>)  the declarations and every #include under the folders
#   tarvo_check_links(<root> <folders>)     every link item of every target (after configuration)
# As a script, the include check alone, reading each folder's declaration from its CMakeLists.txt:
#   cmake -DROOT=<tree> -DFOLDERS="a;b;c" -P cmake/Layers.cmake

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Production code of any folder stays out of these; tests may place the panel stand-ins.
set(_TARVO_TEST_ONLY_FOLDERS tests/panel)
# The panel integrations: neither uses the other.
set(_TARVO_PANELS agents/cpanel agents/plesk)
# The item storages: none uses another; what two of them share lies in a folder below them all.
set(_TARVO_STORAGES plugin/storage/ranked plugin/storage/incremental plugin/storage/archive2)
# The two sides of an archive session: they meet in plugin/protocol, and a folder above both joins
# them.
set(_TARVO_SESSION_SIDES plugin/client plugin/bridge)
# Which storages a session opens is the session's choice: its sides serve whatever it hands them.
set(_TARVO_STORAGE_FLOORS plugin/storage/chains ${_TARVO_STORAGES})
set(_TARVO_TEST_SOURCE "(_test|_fuzz_main)\\.(c|cc|cpp)$|(^|/)testing/")
set(_TARVO_TEST_TARGET "(_tests|_testing|_fuzz)$")

function(tarvo_uses)
  cmake_parse_arguments(ARG "TEST_FOLDER" "" "TESTS" ${ARGN})
  if(DEFINED _TARVO_DECLARING)  # read by the script from the folder's CMakeLists.txt
    set(folder "${_TARVO_DECLARING}")
  else()
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  get_property(declared GLOBAL PROPERTY TARVO_DECLARED_${folder} SET)
  if(declared)
    message(FATAL_ERROR "${folder} declares its uses twice")
  endif()
  set_property(GLOBAL PROPERTY TARVO_DECLARED_${folder} TRUE)
  set_property(GLOBAL PROPERTY TARVO_USES_${folder} "${ARG_UNPARSED_ARGUMENTS}")
  set_property(GLOBAL PROPERTY TARVO_TEST_USES_${folder} "${ARG_TESTS}")
  set_property(GLOBAL PROPERTY TARVO_TEST_FOLDER_${folder} ${ARG_TEST_FOLDER})
endfunction()

function(tarvo_floors rooms_var)
  if(DEFINED _TARVO_DECLARING)
    set(folder "${_TARVO_DECLARING}")
  else()
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set_property(GLOBAL PROPERTY TARVO_FLOORS_${folder} "${ARGN}")
  set(rooms "")
  foreach(floor IN LISTS ARGN)
    string(REPLACE "+" ";" floor_rooms "${floor}")
    foreach(room IN LISTS floor_rooms)
      if(NOT room STREQUAL "." AND IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${room}")
        list(APPEND rooms "${room}")
      endif()
    endforeach()
  endforeach()
  set(${rooms_var} "${rooms}" PARENT_SCOPE)
endfunction()

# The floor of `path` (relative to its folder, whose floors are `floors`) in `out`, -1 when it lies
# in no room, and in `out_room` the room it lies in: the longest that holds it ("." as "the top
# level").
function(_tarvo_floor floors path out out_room)
  set(found -1)
  set(found_room "")
  set(index 0)
  foreach(floor IN LISTS floors)
    string(REPLACE "+" ";" floor_rooms "${floor}")
    foreach(room IN LISTS floor_rooms)
      if(room STREQUAL ".")
        string(FIND "${path}" "/" slash)
        set(holds FALSE)
        if(slash EQUAL -1)
          set(holds TRUE)
        endif()
      else()
        string(FIND "${path}/" "${room}/" at)
        set(holds FALSE)
        if(at EQUAL 0)
          set(holds TRUE)
        endif()
      endif()
      string(LENGTH "${room}" length)
      string(LENGTH "${found_room}" found_length)
      if(holds AND (found EQUAL -1 OR length GREATER found_length))
        set(found ${index})
        set(found_room "${room}")
      endif()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  if(found_room STREQUAL ".")
    set(found_room "the top level")
  endif()
  set(${out} ${found} PARENT_SCOPE)
  set(${out_room} "${found_room}" PARENT_SCOPE)
endfunction()

# Index of each listed folder in _tarvo_index_<folder>, in the caller's scope.
macro(_tarvo_index_folders folders)
  set(_tarvo_i 0)
  foreach(_tarvo_folder IN LISTS ${folders})
    set(_tarvo_index_${_tarvo_folder} ${_tarvo_i})
    math(EXPR _tarvo_i "${_tarvo_i} + 1")
  endforeach()
endmacro()

# The listed folder that owns `path` (relative to the root) in `out`, empty when none does: the
# longest prefix of the path that _tarvo_index_folders indexed.
function(_tarvo_owner path out)
  set(prefix "${path}")
  while(NOT prefix STREQUAL "" AND NOT DEFINED _tarvo_index_${prefix})
    string(FIND "${prefix}" "/" slash REVERSE)
    if(slash EQUAL -1)
      set(prefix "")
    else()
      string(SUBSTRING "${prefix}" 0 ${slash} prefix)
    endif()
  endwhile()
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

# What code of `folder` may use: production code its first list, tests both lists.
function(_tarvo_allowed folder production out)
  get_property(allowed GLOBAL PROPERTY TARVO_USES_${folder})
  if(NOT production)
    get_property(test_uses GLOBAL PROPERTY TARVO_TEST_USES_${folder})
    list(APPEND allowed ${test_uses})
  endif()
  set(${out} "${allowed}" PARENT_SCOPE)
endfunction()

# True in `out` when `folder` lies in `area` (a listed folder or a first path component).
function(_tarvo_in folder area out)
  string(FIND "${folder}/" "${area}/" at)
  if(at EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# A listed folder without a CMakeLists.txt (one that only holds listed sub-folders) declares
# nothing.
function(_tarvo_check_declaration root folder problems_var)
  set(problems "${${problems_var}}")
  get_property(declared GLOBAL PROPERTY TARVO_DECLARED_${folder} SET)
  if(NOT declared AND NOT EXISTS "${root}/${folder}/CMakeLists.txt")
    return()
  elseif(NOT declared)
    list(APPEND problems "${folder} declares no uses (tarvo_uses in its CMakeLists.txt)")
    set(${problems_var} "${problems}" PARENT_SCOPE)
    return()
  endif()
  get_property(uses GLOBAL PROPERTY TARVO_USES_${folder})
  get_property(test_uses GLOBAL PROPERTY TARVO_TEST_USES_${folder})
  get_property(test_folder GLOBAL PROPERTY TARVO_TEST_FOLDER_${folder})
  foreach(used IN LISTS uses test_uses)
    if(NOT DEFINED _tarvo_index_${used})
      list(APPEND problems "${folder} declares ${used}, not a listed folder")
      continue()
    endif()
    if(NOT ${_tarvo_index_${used}} LESS ${_tarvo_index_${folder}})
      list(APPEND problems "${folder} declares ${used}, listed after it")
    endif()
    _tarvo_in(${folder} agents own_agent)
    _tarvo_in(${folder} plugin own_plugin)
    _tarvo_in(${used} agents used_agent)
    _tarvo_in(${used} plugin used_plugin)
    if((own_agent AND used_plugin) OR (own_plugin AND used_agent))
      list(APPEND problems
           "${folder} declares ${used}: the agents and the plug-in never use each other")
    endif()
    if(folder IN_LIST _TARVO_PANELS AND used IN_LIST _TARVO_PANELS)
      list(APPEND problems "${folder} declares ${used}: one panel never uses the other")
    endif()
    if(folder IN_LIST _TARVO_STORAGES AND used IN_LIST _TARVO_STORAGES)
      list(APPEND problems "${folder} declares ${used}: one storage never uses another")
    endif()
    if(folder IN_LIST _TARVO_SESSION_SIDES AND used IN_LIST _TARVO_SESSION_SIDES)
      list(APPEND problems
           "${folder} declares ${used}: the client and the bridge never use each other")
    endif()
    if(folder IN_LIST _TARVO_SESSION_SIDES AND used IN_LIST _TARVO_STORAGE_FLOORS
       AND used IN_LIST uses)
      list(APPEND problems "${folder} declares ${used} for production code: the session \
chooses the storages, its sides never name one")
    endif()
    if(used IN_LIST _TARVO_TEST_ONLY_FOLDERS AND used IN_LIST uses AND NOT test_folder)
      list(APPEND problems "${folder} declares ${used} for production code, which only tests use")
    endif()
  endforeach()
  set(${problems_var} "${problems}" PARENT_SCOPE)
endfunction()

function(tarvo_check_includes root folders)
  _tarvo_index_folders(folders)
  set(problems "")
  set(tops "")  # first path components of the folders: a quick test for includes of the tree
  foreach(folder IN LISTS folders)
    string(REGEX REPLACE "/.*" "" top "${folder}")
    list(APPEND tops "${top}")
  endforeach()
  list(REMOVE_DUPLICATES tops)
  foreach(folder IN LISTS folders)
    if(NOT IS_DIRECTORY "${root}/${folder}")
      continue()
    endif()
    _tarvo_check_declaration("${root}" ${folder} problems)
    _tarvo_allowed(${folder} TRUE production_uses)
    _tarvo_allowed(${folder} FALSE test_uses)
    get_property(test_folder GLOBAL PROPERTY TARVO_TEST_FOLDER_${folder})
    get_property(floors GLOBAL PROPERTY TARVO_FLOORS_${folder})
    file(GLOB_RECURSE sources RELATIVE "${root}/${folder}"
         "${root}/${folder}/*.h" "${root}/${folder}/*.hpp" "${root}/${folder}/*.inc"
         "${root}/${folder}/*.c" "${root}/${folder}/*.cc" "${root}/${folder}/*.cpp")
    foreach(source IN LISTS sources)
      _tarvo_owner("${folder}/${source}" own)
      if(NOT own STREQUAL folder)
        continue()  # a nested listed folder's file, checked as that folder's
      endif()
      if(test_folder OR source MATCHES "${_TARVO_TEST_SOURCE}")
        set(production FALSE)
        set(allowed "${test_uses}")
      else()
        set(production TRUE)
        set(allowed "${production_uses}")
      endif()
      set(source_floor -1)
      if(production AND floors)
        _tarvo_floor("${floors}" "${source}" source_floor source_room)
      endif()
      set(source "${folder}/${source}")
      file(STRINGS "${root}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" included
                             "${line}")
        string(REGEX REPLACE "/.*" "" top "${included}")
        if(NOT top IN_LIST tops)
          continue()  # the system, a third-party library or a file beside the source
        endif()
        _tarvo_owner("${included}" target)
        if(target STREQUAL "")
          continue()
        endif()
        if(production AND included MATCHES "(^|/)testing/")
          list(APPEND problems
               "${source} (${own}) includes ${included}, test code, in production code")
        elseif(target STREQUAL own)
          # Inside a folder, a sub-folder's internal/ is its own (plugin/file/zip/internal).
          if(included MATCHES "^(.+)/internal/")
            set(owner "${CMAKE_MATCH_1}")
            string(FIND "${source}" "${owner}/" at)
            if(NOT at EQUAL 0)
              list(APPEND problems "${source} (${own}) includes ${included}, private to ${owner}")
            endif()
          endif()
          if(source_floor GREATER -1)
            file(RELATIVE_PATH in_folder "/${own}" "/${included}")
            _tarvo_floor("${floors}" "${in_folder}" included_floor included_room)
            if(included_floor GREATER source_floor)
              list(APPEND problems "${source} (${own}) includes ${included} of ${included_room}, \
a floor above ${source_room}")
            endif()
          endif()
          continue()
        elseif(NOT target IN_LIST allowed)
          list(APPEND problems "${source} (${own}) includes ${included} of ${target}, \
which ${own} does not declare")
        elseif(included MATCHES "(^|/)internal/")
          list(APPEND problems "${source} (${own}) includes ${included}, private to ${target}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  _tarvo_report("${problems}")
endfunction()

# Every target defined in `directory` and below it.
function(_tarvo_targets directory out)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _tarvo_targets("${child}" child_targets)
    list(APPEND targets ${child_targets})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

function(tarvo_check_links root folders)
  _tarvo_index_folders(folders)
  _tarvo_targets("${root}" targets)
  set(problems "")
  foreach(target IN LISTS targets)
    get_target_property(directory ${target} SOURCE_DIR)
    file(RELATIVE_PATH own_path "${root}" "${directory}")
    _tarvo_owner("${own_path}" own)
    if(own STREQUAL "")
      continue()
    endif()
    get_property(test_folder GLOBAL PROPERTY TARVO_TEST_FOLDER_${own})
    if(test_folder OR target MATCHES "${_TARVO_TEST_TARGET}")
      set(production FALSE)
    else()
      set(production TRUE)
    endif()
    _tarvo_allowed(${own} ${production} allowed)
    get_target_property(type ${target} TYPE)
    set(items "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(linked ${target} LINK_LIBRARIES)
      list(APPEND items ${linked})
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    list(APPEND items ${interface})
    list(REMOVE_DUPLICATES items)
    foreach(item IN LISTS items)
      _tarvo_link_owner("${root}" "${item}" linked_folder item)
      if(linked_folder STREQUAL "")
        continue()
      endif()
      if(production AND item MATCHES "${_TARVO_TEST_TARGET}")
        list(APPEND problems "${target} (${own}) links ${item}, test code, in production code")
      elseif(NOT linked_folder STREQUAL own AND NOT linked_folder IN_LIST allowed)
        list(APPEND problems
             "${target} (${own}) links ${item} of ${linked_folder}, which ${own} does not declare")
      endif()
    endforeach()
  endforeach()
  _tarvo_report("${problems}")
endfunction()

# The listed folder that defines `item` (a link item) in `out` and the target it names in
# `out_target`; `out` is empty for anything else (a third-party or imported library, a flag, a
# target outside the listed folders). Needs _tarvo_index_folders in the caller.
function(_tarvo_link_owner root item out out_target)
  set(${out} "" PARENT_SCOPE)
  # $<LINK_ONLY:x>, $<TARGET_FILE:x> and the like name the target last.
  string(REGEX REPLACE "^\\$<[A-Z_]+:([^>]*)>$" "\\1" item "${item}")
  if(NOT TARGET "${item}")
    return()
  endif()
  get_target_property(imported ${item} IMPORTED)
  if(imported)
    return()
  endif()
  get_target_property(alias ${item} ALIASED_TARGET)
  if(alias)
    set(item ${alias})
  endif()
  get_target_property(item_directory ${item} SOURCE_DIR)
  file(RELATIVE_PATH item_path "${root}" "${item_directory}")
  _tarvo_owner("${item_path}" owner)
  set(${out} "${owner}" PARENT_SCOPE)
  set(${out_target} "${item}" PARENT_SCOPE)
endfunction()

# The libraries (not test support) that the folder's own CMakeLists.txt defines, in `out`.
function(_tarvo_folder_libraries root folder out)
  set(libraries "")
  if(EXISTS "${root}/${folder}/CMakeLists.txt")
    get_property(targets DIRECTORY "${root}/${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC|SHARED|INTERFACE)_LIBRARY$"
         AND NOT target MATCHES "${_TARVO_TEST_TARGET}")
        list(APPEND libraries ${target})
      endif()
    endforeach()
  endif()
  set(${out} "${libraries}" PARENT_SCOPE)
endfunction()

function(tarvo_link_declared root folders)
  _tarvo_index_folders(folders)
  _tarvo_targets("${root}" targets)
  set(problems "")
  foreach(target IN LISTS targets)
    get_target_property(marked ${target} TARVO_FOLDER_LIBRARY)
    get_target_property(directory ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder "${root}" "${directory}")
    get_property(declared GLOBAL PROPERTY TARVO_DECLARED_${folder} SET)
    get_property(test_folder GLOBAL PROPERTY TARVO_TEST_FOLDER_${folder})
    # A nested folder's library (agents/cpanel/response) and a test folder's name their links.
    if(NOT marked OR NOT DEFINED _tarvo_index_${folder} OR NOT declared OR test_folder)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(scope INTERFACE)
      get_target_property(named ${target} INTERFACE_LINK_LIBRARIES)
    else()
      set(scope PUBLIC)
      get_target_property(named ${target} LINK_LIBRARIES)
    endif()
    foreach(item IN LISTS named)
      _tarvo_link_owner("${root}" "${item}" owner item)
      if(NOT owner STREQUAL "" AND NOT owner STREQUAL folder)
        list(APPEND problems "${target} (${folder}) names ${item} of ${owner} itself: \
tarvo_uses declares the folders, and the library links theirs from that")
      endif()
    endforeach()
    get_property(uses GLOBAL PROPERTY TARVO_USES_${folder})
    set(libraries "")
    foreach(used IN LISTS uses)
      if(DEFINED _tarvo_index_${used})  # else the declaration check names it
        _tarvo_folder_libraries("${root}" ${used} used_libraries)
        list(APPEND libraries ${used_libraries})
      endif()
    endforeach()
    if(libraries)
      target_link_libraries(${target} ${scope} ${libraries})
    endif()
  endforeach()
  _tarvo_report("${problems}")
endfunction()

function(_tarvo_report problems)
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR
            "Dependencies must keep to the folders' declarations (tarvo_uses):\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED ROOT OR NOT DEFINED FOLDERS)
    message(FATAL_ERROR "usage: cmake -DROOT=<tree> -DFOLDERS=\"a;b\" -P Layers.cmake")
  endif()
  get_filename_component(ROOT "${ROOT}" ABSOLUTE)
  foreach(_TARVO_DECLARING IN LISTS FOLDERS)
    if(EXISTS "${ROOT}/${_TARVO_DECLARING}/CMakeLists.txt")
      file(READ "${ROOT}/${_TARVO_DECLARING}/CMakeLists.txt" text)
      foreach(declaring IN ITEMS tarvo_uses tarvo_floors)
        string(REGEX MATCH "${declaring}\\([^)]*\\)" declaration "${text}")
        if(declaration)
          cmake_language(EVAL CODE "${declaration}")
        endif()
      endforeach()
    endif()
  endforeach()
  unset(_TARVO_DECLARING)
  tarvo_check_includes("${ROOT}" "${FOLDERS}")
endif()
