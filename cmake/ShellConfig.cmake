# Reads the build-time configuration (shell.json) and generates the header the shell compiles
# in. Nothing reads the file at run time.
set(KORVANE_CONFIG_FILE ${CMAKE_SOURCE_DIR}/shell.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVANE_CONFIG_FILE})
file(READ ${KORVANE_CONFIG_FILE} _config)

string(JSON KORVANE_PRODUCT_NAME GET "${_config}" productName)
string(JSON KORVANE_VERSION GET "${_config}" version)
string(JSON KORVANE_IDENTIFIER GET "${_config}" identifier)
string(JSON KORVANE_PACKAGE_NAME GET "${_config}" package name)
string(JSON KORVANE_PROGRAM_NAME GET "${_config}" package program)
string(JSON KORVANE_DESCRIPTION GET "${_config}" package description)
string(JSON KORVANE_FRONTEND_DIR GET "${_config}" build frontendDir)
string(JSON KORVANE_CSP GET "${_config}" security csp)

# The frontend directory is written relative to the source directory of the shell (src/).
get_filename_component(KORVANE_FRONTEND_PATH ${CMAKE_SOURCE_DIR}/src/${KORVANE_FRONTEND_DIR}
                       ABSOLUTE)

foreach(_value KORVANE_PRODUCT_NAME KORVANE_VERSION KORVANE_IDENTIFIER KORVANE_PACKAGE_NAME
               KORVANE_PROGRAM_NAME KORVANE_DESCRIPTION KORVANE_CSP)
  if(${_value} MATCHES "[\"\\\\]")
    message(FATAL_ERROR "shell.json: ${_value} may not contain quotes or backslashes")
  endif()
endforeach()

set(KORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/shell_config.h.in ${KORVANE_GENERATED_DIR}/shell_config.h
               @ONLY)
