# The per-user MSI of the Windows bundle, built by wixl from windows/korvane.wxs.in:
# build-windows/korvane-VERSION-x64.msi. Included from WindowsShell.cmake once the bundle's
# parts are defined. The files it holds are listed here, from the same lists the bundle is
# assembled from; the installer test compares the installed folder with the bundle.
find_program(KORVANE_WIXL wixl)
if(NOT KORVANE_WIXL)
  message(FATAL_ERROR "wixl, which builds the Windows installer, is missing; scripts/bootstrap "
                      "installs it (Debian's package wixl)")
endif()

# One component per folder, each with its own fixed id: a component's id must stay the same
# from one release to the next for upgrades and uninstalls to find it.
set(KORVANE_MSI_FOLDER_ENTRIES
  "docs=Docs=D4903B0B-4C0D-46D1-93F3-CFED2821022F"
  "licenses=Licenses=961F2F2C-5360-42AE-8DC8-F8DB43615401"
  "pipeline=Pipeline=0017D75F-A1E7-4D08-A696-BE71E347A124")

file(GLOB KORVANE_MSI_PIPELINE RELATIVE ${CMAKE_SOURCE_DIR}/devbundle CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/devbundle/pipeline/*)
file(GLOB KORVANE_MSI_DOCS RELATIVE ${CMAKE_SOURCE_DIR}/devbundle CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/devbundle/docs/*)
set(KORVANE_MSI_FILES korvane_shell.exe WebView2Loader.dll README.txt ${KORVANE_MSI_DOCS}
                      ${KORVANE_MSI_PIPELINE})
foreach(license ${KORVANE_BUNDLE_LICENSES})
  string(REPLACE "=" ";" license "${license}")
  list(GET license 0 name)
  list(APPEND KORVANE_MSI_FILES licenses/${name})
endforeach()

# A <File> element per file, in its folder's component.
function(korvane_msi_file_elements folder indent out)
  set(elements "")
  foreach(file ${KORVANE_MSI_FILES})
    get_filename_component(parent ${file} DIRECTORY)
    if(NOT parent STREQUAL folder)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "file_${file}" id)
    # Relative: wixl reads sources from the folder it runs in, the bundle.
    string(APPEND elements "${indent}<File Id=\"${id}\" Source=\"${file}\"/>\n")
  endforeach()
  set(${out} "${elements}" PARENT_SCOPE)
endfunction()

korvane_msi_file_elements("" "              " KORVANE_MSI_ROOT_FILES)
set(KORVANE_MSI_FOLDERS "")
set(KORVANE_MSI_FOLDER_REFS "")
foreach(entry ${KORVANE_MSI_FOLDER_ENTRIES})
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 folder)
  list(GET entry 1 name)
  list(GET entry 2 guid)
  korvane_msi_file_elements(${folder} "                " files)
  string(APPEND KORVANE_MSI_FOLDERS
"            <Directory Id=\"${name}Dir\" Name=\"${folder}\">
              <Component Id=\"${name}\" Guid=\"${guid}\" Win64=\"yes\">
                <RegistryValue Root=\"HKCU\" Key=\"Software\\${KORVANE_PRODUCT_NAME}\\Installer\"
                               Name=\"${folder}\" Type=\"integer\" Value=\"1\" KeyPath=\"yes\"/>
${files}                <RemoveFolder Id=\"Remove${name}Dir\" On=\"uninstall\"/>
              </Component>
            </Directory>
")
  string(APPEND KORVANE_MSI_FOLDER_REFS "      <ComponentRef Id=\"${name}\"/>\n")
endforeach()
string(STRIP "${KORVANE_MSI_ROOT_FILES}" KORVANE_MSI_ROOT_FILES)
set(KORVANE_MSI_ROOT_FILES "              ${KORVANE_MSI_ROOT_FILES}")
string(REGEX REPLACE "\n$" "" KORVANE_MSI_FOLDERS "${KORVANE_MSI_FOLDERS}")
string(REGEX REPLACE "\n$" "" KORVANE_MSI_FOLDER_REFS "${KORVANE_MSI_FOLDER_REFS}")
file(RELATIVE_PATH KORVANE_MSI_ICON ${KORVANE_BUNDLE_DIR} ${CMAKE_SOURCE_DIR}/icons/icon.ico)

set(KORVANE_MSI_SOURCE ${CMAKE_BINARY_DIR}/generated/korvane.wxs)
configure_file(${CMAKE_SOURCE_DIR}/windows/korvane.wxs.in ${KORVANE_MSI_SOURCE} @ONLY)
set(KORVANE_MSI ${CMAKE_BINARY_DIR}/korvane-${KORVANE_VERSION}-x64.msi)
# Rebuilt when what the bundle's files are copied from changes (the program through its target).
set(KORVANE_MSI_INPUTS ${KORVANE_WEBVIEW2_LOADER} ${CMAKE_SOURCE_DIR}/windows/README.txt)
foreach(file ${KORVANE_MSI_DOCS} ${KORVANE_MSI_PIPELINE})
  list(APPEND KORVANE_MSI_INPUTS ${CMAKE_SOURCE_DIR}/devbundle/${file})
endforeach()
foreach(license ${KORVANE_BUNDLE_LICENSES})
  string(REPLACE "=" ";" license "${license}")
  list(GET license 1 source)
  list(APPEND KORVANE_MSI_INPUTS ${source})
endforeach()
add_custom_command(
  OUTPUT ${KORVANE_MSI}
  COMMAND ${KORVANE_WIXL} --arch x64 -o ${KORVANE_MSI} ${KORVANE_MSI_SOURCE}
  DEPENDS ${KORVANE_MSI_SOURCE} korvane_shell korvane_bundle_texts ${KORVANE_MSI_INPUTS}
          ${CMAKE_SOURCE_DIR}/icons/icon.ico
  WORKING_DIRECTORY ${KORVANE_BUNDLE_DIR}
  COMMENT "Building the per-user installer ${KORVANE_MSI} with wixl"
  VERBATIM)
add_custom_target(korvane_msi ALL DEPENDS ${KORVANE_MSI})
