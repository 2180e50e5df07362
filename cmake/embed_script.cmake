# cmake -DINPUT=<file.js> -DOUTPUT=<header> -DNAME=<identifier> -P embed_script.cmake
# Writes a header holding the script's bytes as scripts::<NAME>, a
# std::string_view with internal linkage.
file(READ "${INPUT}" _text)
set(_delimiter "MAROVIA_JS")
string(FIND "${_text}" ")${_delimiter}\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter )${_delimiter}\"")
endif()
cmake_path(GET INPUT FILENAME _file)
set(_header "// Generated at build time from ${_file}: edit that file.\n#pragma once\n\n#include <string_view>\n\n"
  "namespace scripts {\nconstexpr std::string_view ${NAME} = R\"${_delimiter}(${_text})${_delimiter}\";\n}  // namespace scripts\n")
file(WRITE "${OUTPUT}" "${_header}")
