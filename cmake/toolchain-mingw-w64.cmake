# Cross-builds 64-bit Windows executables with Debian's mingw-w64 (the POSIX-thread variant, which
# std::thread and GoogleTest need) and runs them under Wine. A missing compiler or Wine stops the
# configure step: the Windows suite must never be skipped without anyone noticing.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_korvane_mingw x86_64-w64-mingw32)
find_program(_korvane_mingw_cxx ${_korvane_mingw}-g++-posix)
find_program(_korvane_mingw_cc ${_korvane_mingw}-gcc-posix)
find_program(_korvane_windres ${_korvane_mingw}-windres)
if(NOT _korvane_mingw_cxx OR NOT _korvane_mingw_cc OR NOT _korvane_windres)
  message(FATAL_ERROR "The Windows build needs ${_korvane_mingw}-g++-posix, -gcc-posix and "
                      "-windres (Debian: g++-mingw-w64-x86-64-posix); run scripts/bootstrap.")
endif()
set(CMAKE_CXX_COMPILER ${_korvane_mingw_cxx})
set(CMAKE_C_COMPILER ${_korvane_mingw_cc})
set(CMAKE_RC_COMPILER ${_korvane_windres})

set(CMAKE_FIND_ROOT_PATH /usr/${_korvane_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static executables: Wine (and a bare Windows machine) need none of the toolchain's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(KORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KORVANE_WINE NAMES wine64 wine)
find_program(KORVANE_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KORVANE_WINESERVER NAMES wineserver64 wineserver)
if(NOT KORVANE_WINE OR NOT KORVANE_WINESERVER)
  message(FATAL_ERROR "The Windows tests run under Wine, which is missing (Debian: wine64); "
                      "run scripts/bootstrap.")
endif()
