# Brotli's decoder and uriparser for the Windows build, compiled from their released sources:
# scripts/fetch-windows-sources takes them from Debian's source packages (checked against the
# signed index) into a cache outside the repository. The Linux build links Debian's own builds
# of the same libraries.
set(KORVANE_WINDOWS_SOURCES "$ENV{HOME}/.cache/korvane/windows-sources"
    CACHE PATH "Where scripts/fetch-windows-sources keeps the sources of Brotli and uriparser")
if(NOT EXISTS ${KORVANE_WINDOWS_SOURCES}/brotli/.unpacked
   OR NOT EXISTS ${KORVANE_WINDOWS_SOURCES}/uriparser/.unpacked)
  message(STATUS "Fetching the sources of Brotli and uriparser into ${KORVANE_WINDOWS_SOURCES}")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-windows-sources
                          ${KORVANE_WINDOWS_SOURCES}
                  RESULT_VARIABLE korvane_fetched)
  if(NOT korvane_fetched EQUAL 0)
    message(FATAL_ERROR "The sources of Brotli and uriparser could not be fetched; run "
                        "scripts/bootstrap on a machine that reaches Debian's archive.")
  endif()
endif()
enable_language(C)

set(_brotli ${KORVANE_WINDOWS_SOURCES}/brotli)
file(GLOB _brotli_sources ${_brotli}/c/common/*.c ${_brotli}/c/dec/*.c)
add_library(korvane_brotlidec STATIC ${_brotli_sources})
target_include_directories(korvane_brotlidec SYSTEM PUBLIC ${_brotli}/c/include)
# Third-party code: its warnings are not this project's to fix.
target_compile_options(korvane_brotlidec PRIVATE -w)

set(_uriparser ${KORVANE_WINDOWS_SOURCES}/uriparser)
file(READ ${_uriparser}/.unpacked _uriparser_tarball)
string(REGEX MATCH "_([0-9.]+)" _ ${_uriparser_tarball})
set(_uriparser_config ${CMAKE_BINARY_DIR}/uriparser-config)
file(MAKE_DIRECTORY ${_uriparser_config})
file(WRITE ${_uriparser_config}/UriConfig.h.new
     "#if !defined(URI_CONFIG_H)\n# define URI_CONFIG_H 1\n"
     "#define PACKAGE_VERSION \"${CMAKE_MATCH_1}\"\n#endif\n")
file(COPY_FILE ${_uriparser_config}/UriConfig.h.new ${_uriparser_config}/UriConfig.h
     ONLY_IF_DIFFERENT)
file(GLOB _uriparser_sources ${_uriparser}/src/*.c)
add_library(korvane_uriparser STATIC ${_uriparser_sources})
target_include_directories(korvane_uriparser SYSTEM PUBLIC ${_uriparser}/include)
target_include_directories(korvane_uriparser PRIVATE ${_uriparser_config})
target_compile_definitions(korvane_uriparser PUBLIC URI_STATIC_BUILD URI_NO_UNICODE
                           PRIVATE URI_LIBRARY_BUILD)
target_compile_options(korvane_uriparser PRIVATE -w)
