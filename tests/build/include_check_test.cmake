# The include check (cmake/check_includes.cmake) on small trees written here, each with a
# two-folder table: "low" uses nothing, "high" uses low. Each case says whether the check must
# pass and, when it must fail, what its message must hold (the file, the line, the rule).
#   cmake -DCHECK=<check_includes.cmake> -DWORK=<scratch dir> -P include_check_test.cmake
cmake_minimum_required(VERSION 3.25)
set(_good_table "set(TAVRO_LAYERS low high)\nset(TAVRO_USES_low)\nset(TAVRO_USES_high low)\n")
set(_failures)

# case(<name> <table> <expected: PASS or a regular expression of the failure message>
#      <file> <text> [<file> <text>]...)
# In a file's text <semi>, <open> and <close> stand for ";", "[" and "]", which would split
# or join the arguments.
function(case name table expected)
  set(_root ${WORK}/${name})
  file(REMOVE_RECURSE ${_root})
  file(WRITE ${_root}/layers.cmake "${table}")
  set(_args ${ARGN})
  while(_args)
    list(POP_FRONT _args _file _text)
    string(REPLACE "<semi>" ";" _text "${_text}")
    string(REPLACE "<open>" "[" _text "${_text}")
    string(REPLACE "<close>" "]" _text "${_text}")
    file(WRITE ${_root}/src/${_file} "${_text}")
  endwhile()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${_root}/src -DLAYERS=${_root}/layers.cmake
            -DSTAMP=${_root}/stamp -P ${CHECK}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(expected STREQUAL "PASS")
    if(NOT _rc EQUAL 0 OR NOT EXISTS ${_root}/stamp)
      set(_failures ${_failures} "${name}: expected to pass, got ${_rc}:\n${_out}" PARENT_SCOPE)
    endif()
  elseif(_rc EQUAL 0 OR EXISTS ${_root}/stamp)
    set(_failures ${_failures} "${name}: expected to fail, passed" PARENT_SCOPE)
  elseif(NOT _out MATCHES "${expected}")
    set(_failures ${_failures} "${name}: message lacks /${expected}/:\n${_out}" PARENT_SCOPE)
  endif()
endfunction()

case(clean "${_good_table}" PASS
  low/a.h "#pragma once\n#include <vector>\n"
  high/b.cpp "#include \"high/b.h\"\n#include \"low/a.h\"\n#include \"local.h\"\n// #include \"x/y.h\"\n")

# Brackets and semicolons ahead of the include must not throw the line count off.
case(upward "${_good_table}"
  "src/low/a\\.cpp:3: #include \"high/b\\.h\": low may include only low\n"
  low/a.cpp "int a<open>2<close> = {1, 2}<semi>\n// <close> <open> <semi>\n#include \"high/b.h\"\n"
  high/b.h "#pragma once\n")

case(nested_file_and_spacing "${_good_table}"
  "src/low/linux/x\\.cpp:2: #include \"high/y\\.h\": low may include only low"
  low/linux/x.cpp "\n  #  include \"high/y.h\"\n")

case(relative_path "${_good_table}" "src/high/c\\.cpp:1: #include \"\\.\\./low/a\\.h\": a path out"
  high/c.cpp "#include \"../low/a.h\"\n")

case(folder_without_line "${_good_table}" "src/extra: a folder without a line"
  extra/e.cpp "int e;\n")

case(table_pointing_up "set(TAVRO_LAYERS low high)\nset(TAVRO_USES_low high)\nset(TAVRO_USES_high)\n"
  "low uses high, which is not a folder listed before it"
  low/a.cpp "int a;\n")

# Every problem is reported, not only the first.
case(all_reported "${_good_table}" "2 problem\\(s\\).*src/low/a\\.cpp:1.*src/low/a\\.cpp:2"
  low/a.cpp "#include \"high/b.h\"\n#include \"nowhere/c.h\"\n")

if(_failures)
  string(REPLACE ";" "\n" _report "${_failures}")
  message(FATAL_ERROR "${_report}")
endif()
message(STATUS "include check: every case behaved")
