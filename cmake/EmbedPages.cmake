# Compresses every page of the frontend directory with Brotli and writes a C++ source that
# holds the compressed bytes, keyed by the page's absolute path. A page may hold text for one
# platform only, between "<!--@windows-->" (or "<!--@linux-->") and "<!--@end-->": the block of
# the platform built for is kept without its markers, the others are left out. Run in script
# mode:
#   cmake -DBROTLI=<tool> -DFRONTEND_DIR=<dir> -DOUTPUT=<file.cpp> -DPLATFORM=<linux|windows>
#         -P EmbedPages.cmake
# Script mode sets no policies of its own.
cmake_minimum_required(VERSION 3.25)
foreach(_required BROTLI FRONTEND_DIR OUTPUT PLATFORM)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "EmbedPages.cmake needs -D${_required}=...")
  endif()
endforeach()

file(GLOB_RECURSE _pages RELATIVE ${FRONTEND_DIR} ${FRONTEND_DIR}/*.html)
list(SORT _pages)
if(NOT _pages)
  message(FATAL_ERROR "no pages in ${FRONTEND_DIR}")
endif()

# Keeps PLATFORM's blocks of the text in the variable named by _var and drops the others.
function(_select_platform _var)
  set(_text "${${_var}}")
  set(_out "")
  while(TRUE)
    string(FIND "${_text}" "<!--@" _start)
    if(_start EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${_text}" 0 ${_start} _before)
    string(APPEND _out "${_before}")
    string(SUBSTRING "${_text}" ${_start} -1 _text)
    string(REGEX MATCH "^<!--@([a-z]+)-->" _marker "${_text}")
    set(_block_platform "${CMAKE_MATCH_1}")
    if(NOT _marker OR _block_platform STREQUAL "end")
      message(FATAL_ERROR "a platform block in ${_page} is not opened as <!--@name-->")
    endif()
    string(LENGTH "${_marker}" _marker_length)
    string(SUBSTRING "${_text}" ${_marker_length} -1 _text)
    string(FIND "${_text}" "<!--@end-->" _end)
    if(_end EQUAL -1)
      message(FATAL_ERROR "a platform block in ${_page} has no <!--@end-->")
    endif()
    string(SUBSTRING "${_text}" 0 ${_end} _block)
    if(_block_platform STREQUAL PLATFORM)
      string(APPEND _out "${_block}")
    endif()
    math(EXPR _end "${_end} + 11")
    string(SUBSTRING "${_text}" ${_end} -1 _text)
  endwhile()
  string(APPEND _out "${_text}")
  set(${_var} "${_out}" PARENT_SCOPE)
endfunction()

get_filename_component(_work ${OUTPUT} DIRECTORY)
set(_arrays "")
set(_entries "")
set(_index 0)
foreach(_page ${_pages})
  if(_page MATCHES "[\"\\\\]")
    message(FATAL_ERROR "page names may not contain quotes or backslashes: ${_page}")
  endif()
  set(_compressed ${_work}/page-${_index}.br)
  file(READ ${FRONTEND_DIR}/${_page} _content)
  _select_platform(_content)
  set(_selected ${_work}/page-${_index}.html)
  file(WRITE ${_selected} "${_content}")
  execute_process(
    COMMAND ${BROTLI} --quality=11 --stdout ${_selected}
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
