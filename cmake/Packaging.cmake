# Installation and packages. An installed shell is the demo bundle in a private directory,
# <prefix>/lib/<package>/, because the shell finds what ships beside it from its own
# executable's real path; <prefix>/bin/<package> is a relative symbolic link to it, which
# /proc/self/exe resolves back into the bundle. The desktop entry, AppStream metadata and
# icons go where desktops look for them.
include(GNUInstallDirs)

set(KORVANE_INSTALL_BUNDLE_DIR lib/${KORVANE_PACKAGE_NAME})
set(KORVANE_LAUNCHER_NAME ${KORVANE_PACKAGE_NAME})

set(KORVANE_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(KORVANE_DESKTOP_FILE ${KORVANE_PACKAGING_DIR}/${KORVANE_IDENTIFIER}.desktop)
set(KORVANE_METAINFO_FILE ${KORVANE_PACKAGING_DIR}/${KORVANE_IDENTIFIER}.metainfo.xml)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/com.korvane.shell.desktop.in
               ${KORVANE_DESKTOP_FILE} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/com.korvane.shell.metainfo.xml.in
               ${KORVANE_METAINFO_FILE} @ONLY)

# install() copies a symbolic link as a link, so the launcher is made once here.
set(KORVANE_LAUNCHER_LINK ${KORVANE_PACKAGING_DIR}/${KORVANE_LAUNCHER_NAME})
file(RELATIVE_PATH _launcher_target ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${KORVANE_INSTALL_BUNDLE_DIR}/${KORVANE_PROGRAM_NAME})
file(CREATE_LINK ${_launcher_target} ${KORVANE_LAUNCHER_LINK} SYMBOLIC)

# The executable refuses a module or page extension in a folder that others can write: the
# folders an install makes get these modes, not the installing user's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS korvane_shell RUNTIME DESTINATION ${KORVANE_INSTALL_BUNDLE_DIR})
install(TARGETS webshell_gtk_module LIBRARY DESTINATION ${KORVANE_INSTALL_BUNDLE_DIR}/lib)
install(TARGETS webshell_page_extension
        LIBRARY DESTINATION ${KORVANE_INSTALL_BUNDLE_DIR}/web-extensions)
foreach(_shipped pipeline vendor docs)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/devbundle/${_shipped}
          DESTINATION ${KORVANE_INSTALL_BUNDLE_DIR}
          USE_SOURCE_PERMISSIONS
          PATTERN "__pycache__" EXCLUDE)
endforeach()
install(FILES ${KORVANE_LAUNCHER_LINK} DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${KORVANE_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KORVANE_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
set(_hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(_icon IN ITEMS "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
  string(REPLACE "=" ";" _icon ${_icon})
  list(GET _icon 0 _file)
  list(GET _icon 1 _size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${_file} DESTINATION ${_hicolor}/${_size}/apps
          RENAME ${KORVANE_IDENTIFIER}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.svg DESTINATION ${_hicolor}/scalable/apps
        RENAME ${KORVANE_IDENTIFIER}.svg)

# What Debian asks of every package: the copyright file, the changelog and a manual page,
# the latter two compressed as dpkg tools would (no name or time stamp in the gzip header, so
# the package is the same whenever it is built).
string(TOUPPER ${KORVANE_LAUNCHER_NAME} KORVANE_LAUNCHER_NAME_UPPER)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/copyright.in
               ${KORVANE_PACKAGING_DIR}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/changelog.in
               ${KORVANE_PACKAGING_DIR}/changelog @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/korvane-shell.1.in
               ${KORVANE_PACKAGING_DIR}/${KORVANE_LAUNCHER_NAME}.1 @ONLY)
foreach(_plain changelog ${KORVANE_LAUNCHER_NAME}.1)
  execute_process(COMMAND gzip -n -9 -c ${KORVANE_PACKAGING_DIR}/${_plain}
                  OUTPUT_FILE ${KORVANE_PACKAGING_DIR}/${_plain}.gz
                  RESULT_VARIABLE _gzip_status)
  if(NOT _gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${_plain}: ${_gzip_status}")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/linux/description.txt)
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/${KORVANE_PACKAGE_NAME})
install(FILES ${KORVANE_PACKAGING_DIR}/copyright ${KORVANE_PACKAGING_DIR}/changelog.gz
        DESTINATION ${_doc})
install(FILES ${KORVANE_PACKAGING_DIR}/${KORVANE_LAUNCHER_NAME}.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# A Debian package of the installed layout: `cpack -G DEB` in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KORVANE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${KORVANE_VERSION})
set(CPACK_PACKAGE_VENDOR ${KORVANE_COMPANY_NAME})
# What a person choosing software reads: what the program does. (The configuration's
# description is a note for the developers.)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "operator's console for video footage")
file(READ ${CMAKE_SOURCE_DIR}/packaging/linux/description.txt _long_description)
string(STRIP "${_long_description}" _long_description)
# CPack puts the summary above it as the description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_long_description}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KORVANE_HOMEPAGE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KORVANE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The shared libraries come from dpkg-shlibdeps; the bundle's Python wrapper runs python3.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
# The console's media tools run the system's ffmpeg and ffprobe.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ffmpeg)
# The control files with the modes dpkg expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
