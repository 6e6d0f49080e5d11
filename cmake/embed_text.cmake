# Writes the bytes of a text file as a comma-separated list of hexadecimal char values
# followed by a terminating 0, for use inside a C++ array initialiser.
#   cmake -DINPUT=<file> -DOUTPUT=<file.inc> -P embed_text.cmake
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "embed_text.cmake needs INPUT and OUTPUT")
endif()
file(READ "${INPUT}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _list "${_hex}")
# One line per 16 bytes keeps the generated file readable for a compiler error message.
string(REGEX REPLACE "(('[^']*',){16})" "\\1\n" _list "${_list}")
file(WRITE "${OUTPUT}.tmp" "${_list}0\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
