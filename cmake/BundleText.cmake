# Copies a text file into the Windows bundle with Windows line ends, which every Notepad shows
# as lines (the one of Windows 10 before 1809 shows a file with bare line feeds as one line).
# Run in script mode:
#   cmake -DINPUT=<file> -DOUTPUT=<file> -P BundleText.cmake
cmake_minimum_required(VERSION 3.25)
foreach(_required INPUT OUTPUT)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "BundleText.cmake needs -D${_required}=...")
  endif()
endforeach()
file(READ "${INPUT}" _text)
string(REPLACE "\r\n" "\n" _text "${_text}")
string(REPLACE "\n" "\r\n" _text "${_text}")
if(NOT _text MATCHES "\r\n$")
  string(APPEND _text "\r\n")
endif()
file(WRITE "${OUTPUT}" "${_text}")
