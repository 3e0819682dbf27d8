# Holds ARCHITECTURE.md to the tree: its layer table (the rows of the "## Layers" section) names
# every folder of TARVO_FOLDERS in backquotes, whole, and every repository path it names in
# backquotes exists. It also proves on altered copies of the text that both checks bite.
#   cmake -DSOURCE=<repository> -DFOLDERS="a;b" -P ArchitectureMapTest.cmake
cmake_minimum_required(VERSION 3.25)

# The folders of `folders` that no row of the layer table in `text` names; a missing section
# misses them all.
function(missing_folders text folders out)
  string(FIND "${text}" "\n## Layers\n" start)
  set(table "")
  if(NOT start EQUAL -1)
    string(SUBSTRING "${text}" ${start} -1 section)
    string(SUBSTRING "${section}" 1 -1 rest)
    string(FIND "${rest}" "\n## " end)
    if(NOT end EQUAL -1)
      string(SUBSTRING "${rest}" 0 ${end} section)
    endif()
    # Only table rows count: prose may name a folder the table forgot.
    string(REGEX MATCHALL "\n\\|[^\n]*" rows "${section}")
    string(JOIN " " table ${rows})
  endif()
  set(missing "")
  foreach(folder IN LISTS folders)
    string(FIND "${table}" "`${folder}`" at)
    if(at EQUAL -1)
      list(APPEND missing ${folder})
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# The repository paths named in `text` (backquoted, starting at a top-level folder, no space)
# that do not exist under `root`.
function(missing_paths text root out)
  string(REGEX MATCHALL "`(agents|plugin|platform|tests|bench|cmake|scripts)/[^` ]+`" named
         "${text}")
  set(missing "")
  foreach(token IN LISTS named)
    string(REGEX REPLACE "^`(.*)`$" "\\1" path "${token}")
    if(NOT EXISTS "${root}/${path}")
      list(APPEND missing ${path})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES missing)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE}/ARCHITECTURE.md" map)
set(map "\n${map}")  # the section search wants a line start before the first heading too

missing_folders("${map}" "${FOLDERS}" folders_missing)
if(folders_missing)
  string(REPLACE ";" ", " folders_missing "${folders_missing}")
  message(FATAL_ERROR
          "ARCHITECTURE.md: the layer table leaves out folders of TARVO_FOLDERS: "
          "${folders_missing}")
endif()
missing_paths("${map}" "${SOURCE}" paths_missing)
if(paths_missing)
  string(REPLACE ";" ", " paths_missing "${paths_missing}")
  message(FATAL_ERROR "ARCHITECTURE.md names paths that do not exist: ${paths_missing}")
endif()

# The checks bite: the table without its first folder, and a path that is not there.
list(GET FOLDERS 0 first)
string(REPLACE "`${first}`" "${first}" planted "${map}")
missing_folders("${planted}" "${FOLDERS}" caught)
if(NOT caught STREQUAL first)
  message(FATAL_ERROR "the folder check missed ${first} taken out of the table (got: ${caught})")
endif()
missing_paths("${map}\n`plugin/no_such_file.h`\n" "${SOURCE}" caught)
if(NOT caught STREQUAL "plugin/no_such_file.h")
  message(FATAL_ERROR "the path check missed a planted path (got: ${caught})")
endif()
