# Checks that every folder of src/ includes only its own headers and those of the folders
# the dependency table (layers.cmake) lets it use, and that the table itself points one way.
# Every failure is printed (file, line, include, the folders allowed) before the run fails.
#   cmake -DSOURCE_DIR=<src> [-DLAYERS=<layers.cmake>] [-DSTAMP=<file>] -P check_includes.cmake
# STAMP, when given, is written after a clean run (the build's marker that the check passed).
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_includes.cmake needs SOURCE_DIR")
endif()
if(NOT LAYERS)
  set(LAYERS ${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
endif()
include(${LAYERS})

set(_errors)

# The table: every folder a line uses is a known folder listed before it.
set(_seen)
foreach(_sub IN LISTS TAVRO_LAYERS)
  foreach(_dep IN LISTS TAVRO_USES_${_sub})
    if(NOT _dep IN_LIST _seen)
      list(APPEND _errors "${LAYERS}: ${_sub} uses ${_dep}, which is not a folder listed before it")
    endif()
  endforeach()
  list(APPEND _seen ${_sub})
endforeach()

# Every folder of src/ has a line in the table.
file(GLOB _entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(_e IN LISTS _entries)
  if(IS_DIRECTORY ${SOURCE_DIR}/${_e} AND NOT _e IN_LIST TAVRO_LAYERS)
    list(APPEND _errors "src/${_e}: a folder without a line in ${LAYERS}")
  endif()
endforeach()

# The includes of each folder's files.
foreach(_sub IN LISTS TAVRO_LAYERS)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${_sub})
    continue()
  endif()
  set(_allowed ${_sub} ${TAVRO_USES_${_sub}})
  string(REPLACE ";" ", " _allowed_text "${_allowed}")
  file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${_sub}/*.h
       ${SOURCE_DIR}/${_sub}/*.hpp ${SOURCE_DIR}/${_sub}/*.c ${SOURCE_DIR}/${_sub}/*.cpp
       ${SOURCE_DIR}/${_sub}/*.cc ${SOURCE_DIR}/${_sub}/*.inc)
  list(SORT _files)
  foreach(_f IN LISTS _files)
    file(READ ${SOURCE_DIR}/${_f} _text)
    if(NOT _text MATCHES "#[ \t]*include[ \t]*\"")
      continue()
    endif()
    # One list element per line: the characters that CMake lists treat specially are masked
    # first (only the include lines are looked at, and those are unmasked again).
    string(REPLACE "\\" "/" _text "${_text}")
    string(REPLACE ";" "<SEMI>" _text "${_text}")
    string(REPLACE "[" "<OPEN>" _text "${_text}")
    string(REPLACE "]" "<CLOSE>" _text "${_text}")
    string(REPLACE "\n" ";" _lines "${_text}")
    set(_n 0)
    foreach(_line IN LISTS _lines)
      math(EXPR _n "${_n} + 1")
      if(NOT _line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
        continue()
      endif()
      set(_inc ${CMAKE_MATCH_1})
      set(_where "src/${_f}:${_n}: #include \"${_inc}\"")
      if(_inc MATCHES "(^|/)\\.\\.(/|$)")
        list(APPEND _errors "${_where}: a path out of the folder; name the folder instead")
      elseif(_inc MATCHES "^([^/]+)/")
        set(_to ${CMAKE_MATCH_1})
        if(NOT _to IN_LIST _allowed)
          list(APPEND _errors "${_where}: ${_sub} may include only ${_allowed_text}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(_errors)
  list(LENGTH _errors _count)
  string(REPLACE ";" "\n  " _report "${_errors}")
  message(FATAL_ERROR "include check: ${_count} problem(s) against the dependency table "
                      "${LAYERS}:\n  ${_report}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
