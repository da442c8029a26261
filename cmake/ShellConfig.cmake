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
string(JSON KORVANE_MAINTAINER GET "${_config}" package maintainer)
if(NOT KORVANE_MAINTAINER MATCHES "^[^<>]+ <[^<> ]+@[^<> ]+>$")
  message(FATAL_ERROR "shell.json: package maintainer must be \"Name <address>\", "
                      "not ${KORVANE_MAINTAINER}")
endif()
string(JSON KORVANE_FRONTEND_DIR GET "${_config}" build frontendDir)
string(JSON KORVANE_CSP GET "${_config}" security csp)

# The bundle icons, in the order the configuration lists them.
string(JSON _icon_count LENGTH "${_config}" bundle icons)
set(KORVANE_BUNDLE_ICONS "")
math(EXPR _last_icon "${_icon_count} - 1")
foreach(_index RANGE ${_last_icon})
  string(JSON _icon GET "${_config}" bundle icons ${_index})
  list(APPEND KORVANE_BUNDLE_ICONS ${_icon})
endforeach()

# The Windows version record wants the version as numbers.
if(NOT KORVANE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "shell.json: version must be MAJOR.MINOR.PATCH, not ${KORVANE_VERSION}")
endif()
set(KORVANE_VERSION_MAJOR ${CMAKE_MATCH_1})
set(KORVANE_VERSION_MINOR ${CMAKE_MATCH_2})
set(KORVANE_VERSION_PATCH ${CMAKE_MATCH_3})

# The company is the organisation named by the reverse-domain identifier ("com.<company>.…").
if(NOT KORVANE_IDENTIFIER MATCHES "^[a-z0-9-]+\\.([A-Za-z0-9-]+)\\.[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "shell.json: identifier must be reverse-domain, not ${KORVANE_IDENTIFIER}")
endif()
set(KORVANE_COMPANY_NAME ${CMAKE_MATCH_1})
# The product's web site is the domain the identifier is written from ("com.korvane" →
# korvane.com).
string(REGEX MATCH "^[^.]+\\.[^.]+" _domain "${KORVANE_IDENTIFIER}")
string(REPLACE "." ";" _domain "${_domain}")
list(REVERSE _domain)
list(JOIN _domain "." _domain)
set(KORVANE_HOMEPAGE "https://${_domain}")

# The frontend directory is written relative to the source directory of the shell (src/).
get_filename_component(KORVANE_FRONTEND_PATH ${CMAKE_SOURCE_DIR}/src/${KORVANE_FRONTEND_DIR}
                       ABSOLUTE)

foreach(_value KORVANE_PRODUCT_NAME KORVANE_VERSION KORVANE_IDENTIFIER KORVANE_PACKAGE_NAME
               KORVANE_PROGRAM_NAME KORVANE_DESCRIPTION KORVANE_CSP KORVANE_BUNDLE_ICONS)
  if(${_value} MATCHES "[\"\\\\]")
    message(FATAL_ERROR "shell.json: ${_value} may not contain quotes or backslashes")
  endif()
endforeach()

set(KORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/shell_config.h.in ${KORVANE_GENERATED_DIR}/shell_config.h
               @ONLY)

# The default window icon: the 32 x 32 application icon as raw RGBA, compiled in.
set(KORVANE_WINDOW_ICON_FILE ${CMAKE_SOURCE_DIR}/icons/32x32.rgba)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVANE_WINDOW_ICON_FILE})
file(SIZE ${KORVANE_WINDOW_ICON_FILE} _icon_size)
if(NOT _icon_size EQUAL 4096)
  message(FATAL_ERROR "${KORVANE_WINDOW_ICON_FILE} must hold 32 x 32 RGBA pixels (4096 bytes), "
                      "not ${_icon_size}; run icons/render.py")
endif()
file(READ ${KORVANE_WINDOW_ICON_FILE} _icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," KORVANE_WINDOW_ICON_BYTES "${_icon_hex}")
configure_file(${CMAKE_SOURCE_DIR}/src/window_icon.h.in ${KORVANE_GENERATED_DIR}/window_icon.h
               @ONLY)

# The Windows resource script. Configured on every platform, so its contents can be checked
# wherever the project builds.
set(KORVANE_RC_ICON ${CMAKE_SOURCE_DIR}/icons/icon.ico)
set(KORVANE_RC_MANIFEST ${CMAKE_SOURCE_DIR}/windows/korvane_shell.manifest)
set(KORVANE_RC_FILE ${KORVANE_GENERATED_DIR}/korvane_shell.rc)
configure_file(${CMAKE_SOURCE_DIR}/windows/korvane_shell.rc.in ${KORVANE_RC_FILE} @ONLY)
