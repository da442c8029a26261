# Compresses every page of the frontend directory with Brotli and writes a C++ source that
# holds the compressed bytes, keyed by the page's absolute path. Run in script mode:
#   cmake -DBROTLI=<tool> -DFRONTEND_DIR=<dir> -DOUTPUT=<file.cpp> -P EmbedPages.cmake
foreach(_required BROTLI FRONTEND_DIR OUTPUT)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "EmbedPages.cmake needs -D${_required}=...")
  endif()
endforeach()

file(GLOB_RECURSE _pages RELATIVE ${FRONTEND_DIR} ${FRONTEND_DIR}/*.html)
list(SORT _pages)
if(NOT _pages)
  message(FATAL_ERROR "no pages in ${FRONTEND_DIR}")
endif()

get_filename_component(_work ${OUTPUT} DIRECTORY)
set(_arrays "")
set(_entries "")
set(_index 0)
foreach(_page ${_pages})
  if(_page MATCHES "[\"\\\\]")
    message(FATAL_ERROR "page names may not contain quotes or backslashes: ${_page}")
  endif()
  set(_compressed ${_work}/page-${_index}.br)
  execute_process(
    COMMAND ${BROTLI} --quality=11 --stdout ${FRONTEND_DIR}/${_page}
    OUTPUT_FILE ${_compressed}
    RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${_page}: ${_status}")
  endif()
  file(READ ${_compressed} _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # Sixteen bytes a line (CMake's expressions know no counted repetition).
  string(REPEAT "0x..," 16 _line)
  string(REGEX REPLACE "(${_line})" "\\1\n    " _bytes "${_bytes}")
  string(APPEND _arrays "// ${_page}\nconstexpr std::uint8_t kPage${_index}[] = {\n    ${_bytes}\n};\n")
  string(APPEND _entries "      {\"/${_page}\", kPage${_index}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()

set(_source "// Generated from the frontend directory at build time; edit the pages, not this file.

#include \"built_in_pages.h\"

#include <cstdint>

namespace korvane {

namespace {

${_arrays}
}  // namespace

std::vector<webshell::BuiltInPage> built_in_pages() {
  return {
${_entries}  };
}

}  // namespace korvane
")
file(WRITE ${OUTPUT} "${_source}")
