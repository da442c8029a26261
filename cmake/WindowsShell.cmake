# The shell for Windows: the same src/ as on Linux, over the layer built by webshell/win32.
# Included from webshell/win32/CMakeLists.txt after the layer (and the desktop backend, where
# it exists) is defined.
include(${CMAKE_SOURCE_DIR}/cmake/BuiltInPages.cmake)

set(KORVANE_PERMISSIONS_CPP ${CMAKE_BINARY_DIR}/generated/korvane_permissions.cpp)
permission_tables(OUTPUT ${KORVANE_PERMISSIONS_CPP} HEADER permission_set.h
                  NAMESPACE korvane FUNCTION shell_permissions SET_FUNCTION shell_permission_set
                  INPUTS ${CMAKE_SOURCE_DIR}/permissions/korvane.json)

# The shell apart from its entry point, so the tests can link it against the fake backend.
file(GLOB KORVANE_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(REMOVE_ITEM KORVANE_SHELL_SOURCES ${CMAKE_SOURCE_DIR}/src/main.cpp)
add_library(korvane STATIC ${KORVANE_SHELL_SOURCES} ${KORVANE_PERMISSIONS_CPP}
                           ${KORVANE_PAGES_SOURCE})
target_include_directories(korvane PUBLIC ${CMAKE_SOURCE_DIR}/src ${KORVANE_GENERATED_DIR})
target_link_libraries(korvane PUBLIC webshell_win32)

# The in-memory backend the tests drive, waiting on handles.
add_library(webshell_fake STATIC ${CMAKE_SOURCE_DIR}/webshell/fake/fake_backend.cpp
                                 ${CMAKE_SOURCE_DIR}/webshell/fake/fake_wait_win32.cpp)
target_include_directories(webshell_fake PUBLIC ${CMAKE_SOURCE_DIR}/webshell/fake/include)
target_link_libraries(webshell_fake PUBLIC webshell_win32)

# The executable: a 64-bit graphical program (no console of its own), static, with the icon,
# version record and manifest of the resource script. It needs the desktop backend's
# make_platform_backend().
if(TARGET webshell_win32_backend)
  set(KORVANE_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle)
  enable_language(RC)
  add_executable(korvane_shell WIN32 ${CMAKE_SOURCE_DIR}/src/main.cpp ${KORVANE_RC_FILE})
  target_link_libraries(korvane_shell PRIVATE korvane webshell_win32_backend webshell_webview2_engine)
  set_target_properties(korvane_shell PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVANE_BUNDLE_DIR})
  # The entry point stays main(), as on Linux.
  target_link_options(korvane_shell PRIVATE -mwindows)
  # The shipped program carries no debug information (it is nine tenths of the linked file):
  # that is kept beside the build as korvane_shell.debug, which the program names through its
  # debug link, so a debugger given the build folder finds it.
  set(KORVANE_SHELL_DEBUG ${CMAKE_BINARY_DIR}/korvane_shell.debug)
  # The licence notices of what the program links: the two libraries compiled in from their
  # released sources, the WebView2 loader beside it, and from Debian's own packages the JSON
  # library (headers compiled in) and mingw-w64's runtime (linked statically).
  set(KORVANE_BUNDLE_LICENSES
    "brotli.txt=${KORVANE_WINDOWS_SOURCES}/brotli/LICENSE"
    "uriparser.txt=${KORVANE_WINDOWS_SOURCES}/uriparser/COPYING"
    "webview2-loader.txt=${KORVANE_WEBVIEW2_DIR}/LICENSE.txt"
    "nlohmann-json.txt=/usr/share/doc/nlohmann-json3-dev/copyright"
    "mingw-w64-runtime.txt=/usr/share/doc/mingw-w64-x86-64-dev/copyright")
  # Rewritten whenever their source or the conversion changes, not only when the program links.
  set(KORVANE_BUNDLE_TEXTS "README.txt=${CMAKE_SOURCE_DIR}/windows/README.txt")
  foreach(license ${KORVANE_BUNDLE_LICENSES})
    list(APPEND KORVANE_BUNDLE_TEXTS "licenses/${license}")
  endforeach()
  set(KORVANE_BUNDLE_TEXT_FILES "")
  foreach(text ${KORVANE_BUNDLE_TEXTS})
    string(REPLACE "=" ";" text "${text}")
    list(GET text 0 name)
    list(GET text 1 source)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${source}, which the Windows bundle ships as ${name}, is missing")
    endif()
    add_custom_command(
      OUTPUT ${KORVANE_BUNDLE_DIR}/${name}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${source} -DOUTPUT=${KORVANE_BUNDLE_DIR}/${name}
              -P ${CMAKE_SOURCE_DIR}/cmake/BundleText.cmake
      DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/BundleText.cmake
      VERBATIM)
    list(APPEND KORVANE_BUNDLE_TEXT_FILES ${KORVANE_BUNDLE_DIR}/${name})
  endforeach()
  add_custom_target(korvane_bundle_texts ALL DEPENDS ${KORVANE_BUNDLE_TEXT_FILES})
  # The bundle, laid out as on Linux: the SDK's loader, which the executable loads, beside it,
  # and the console service's pipeline and the operator terminology. The Python runtime and
  # FFmpeg for Windows are not built here; README.txt says where they go.
  add_custom_command(TARGET korvane_shell POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:korvane_shell> ${KORVANE_SHELL_DEBUG}
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${KORVANE_SHELL_DEBUG}
            $<TARGET_FILE:korvane_shell>
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KORVANE_WEBVIEW2_LOADER} ${KORVANE_BUNDLE_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/devbundle/pipeline
            ${KORVANE_BUNDLE_DIR}/pipeline
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/devbundle/docs
            ${KORVANE_BUNDLE_DIR}/docs
    COMMENT "Stripping the shipped korvane_shell.exe and completing the bundle"
    VERBATIM)
  include(${CMAKE_SOURCE_DIR}/cmake/WindowsInstaller.cmake)
else()
  message(STATUS "korvane_shell.exe is not built: the desktop backend is not in this tree")
endif()

if(KORVANE_BUILD_TESTS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/win32 ${CMAKE_BINARY_DIR}/tests-win32)
endif()
