# The built-in pages: every page of the frontend directory (shell.json's build.frontendDir),
# compressed and compiled into the shell. Needs ShellConfig.cmake first.
find_program(KORVANE_BROTLI brotli REQUIRED)
if(NOT WIN32)
  # The Windows build compiles its own decoder (WindowsThirdParty.cmake).
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
endif()

# The pages' platform blocks (EmbedPages.cmake) follow the system the shell is built for.
if(WIN32)
  set(KORVANE_PAGES_PLATFORM windows)
else()
  set(KORVANE_PAGES_PLATFORM linux)
endif()
file(GLOB_RECURSE KORVANE_PAGES CONFIGURE_DEPENDS ${KORVANE_FRONTEND_PATH}/*.html)
set(KORVANE_PAGES_SOURCE ${KORVANE_GENERATED_DIR}/built_in_pages.cpp)
add_custom_command(
  OUTPUT ${KORVANE_PAGES_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DBROTLI=${KORVANE_BROTLI} -DFRONTEND_DIR=${KORVANE_FRONTEND_PATH}
          -DOUTPUT=${KORVANE_PAGES_SOURCE} -DPLATFORM=${KORVANE_PAGES_PLATFORM}
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedPages.cmake
  DEPENDS ${KORVANE_PAGES} ${CMAKE_SOURCE_DIR}/cmake/EmbedPages.cmake
  COMMENT "Compressing and embedding the built-in pages")
