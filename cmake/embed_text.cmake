# Writes a text file into a C++ header as one raw string literal, at build time:
#   cmake -DIN=<file> -DOUT=<header> -DNAME=<constant> -DNAMESPACE=<namespace> -P embed_text.cmake
# The header holds `inline constexpr std::string_view <NAME>` with the file's bytes, unchanged.
file(READ ${IN} text)
get_filename_component(source ${IN} NAME)
set(delimiter "KWTEXT")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's end )${delimiter}\": it cannot be embedded as it is")
endif()
file(WRITE ${OUT}
  "// Generated at build time from ${source} (cmake/embed_text.cmake): edit that file.\n"
  "#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n"
  "inline constexpr std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n\n"
  "}  // namespace ${NAMESPACE}\n")
