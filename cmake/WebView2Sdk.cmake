# The WebView2 SDK (NuGet package Microsoft.Web.WebView2), one pinned version, fetched into a
# cache outside the source tree and checked against the SHA-512 below before anything of it is
# used. Nothing of the SDK is kept in the repository.
#
# scripts/bootstrap runs this file as a script (cmake -P) so that a fresh machine fetches it with
# everything else; the windows-cross configure step includes it and fetches what is missing.
# The fetch is a `dotnet restore` of a project that only references the package, so it goes to
# whatever NuGet source the machine is configured with.
#
# Gives KORVANE_WEBVIEW2_DIR: the package's folder, with build/native/include (WebView2.h) and
# build/native/x64 (WebView2Loader.dll, which the program loads at run time).

set(KORVANE_WEBVIEW2_VERSION 1.0.4314.35)
set(KORVANE_WEBVIEW2_SHA512
    70e6a256a3f7066407327c46a59cc034cdb6b545e0c9cae2b322478c818dcc868cb26f225e3ecac7e71e620f916d8c09b734f4d3da9f7054e872f54b63e7a433)

function(korvane_webview2_cache_root out)
  if(DEFINED ENV{KORVANE_CACHE_DIR} AND NOT "$ENV{KORVANE_CACHE_DIR}" STREQUAL "")
    set(root "$ENV{KORVANE_CACHE_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(root "$ENV{XDG_CACHE_HOME}/korvane-shell")
  else()
    set(root "$ENV{HOME}/.cache/korvane-shell")
  endif()
  set(${out} "${root}/nuget" PARENT_SCOPE)
endfunction()

# Whether the package at dir is the pinned one: its .nupkg hashes to the committed value.
function(korvane_webview2_verified dir out)
  set(package "${dir}/microsoft.web.webview2.${KORVANE_WEBVIEW2_VERSION}.nupkg")
  set(${out} FALSE PARENT_SCOPE)
  if(EXISTS "${package}" AND EXISTS "${dir}/build/native/include/WebView2.h")
    file(SHA512 "${package}" actual)
    if(actual STREQUAL KORVANE_WEBVIEW2_SHA512)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(korvane_fetch_webview2_sdk)
  korvane_webview2_cache_root(packages)
  set(dir "${packages}/microsoft.web.webview2/${KORVANE_WEBVIEW2_VERSION}")
  korvane_webview2_verified("${dir}" ok)
  if(NOT ok)
    set(what "the WebView2 SDK (NuGet package Microsoft.Web.WebView2 ${KORVANE_WEBVIEW2_VERSION})")
    find_program(KORVANE_DOTNET dotnet)
    if(NOT KORVANE_DOTNET)
      message(FATAL_ERROR "The Windows build needs ${what}, which is fetched with dotnet, and "
                          "dotnet is not installed.")
    endif()
    # A package folder that fails the check is not trusted, not even partly.
    file(REMOVE_RECURSE "${dir}")
    set(project_dir "${packages}/.fetch-webview2")
    file(MAKE_DIRECTORY "${project_dir}")
    # The SDK's own framework version: no reference package is needed besides the one pinned.
    file(WRITE "${project_dir}/fetch.csproj"
         "<Project Sdk=\"Microsoft.NET.Sdk\">\n"
         "  <PropertyGroup>\n"
         "    <TargetFramework>net$(BundledNETCoreAppTargetFrameworkVersion)</TargetFramework>\n"
         "    <NoWarn>NU1701</NoWarn>\n"
         "  </PropertyGroup>\n"
         "  <ItemGroup>\n"
         "    <PackageReference Include=\"Microsoft.Web.WebView2\" "
         "Version=\"[${KORVANE_WEBVIEW2_VERSION}]\" />\n"
         "  </ItemGroup>\n"
         "</Project>\n")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
              DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
              "${KORVANE_DOTNET}" restore "${project_dir}/fetch.csproj" --packages "${packages}"
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      string(REGEX MATCH "error [A-Z]+[0-9]+: [^\r\n]*" reason "${output}")
      string(REGEX REPLACE "\\.$" "" reason "${reason}")
      if(reason STREQUAL "")
        set(reason "dotnet restore exited with ${status}")
      endif()
      message(FATAL_ERROR "Could not fetch ${what} from NuGet, which this machine must reach "
                          "to build for Windows (${reason}).")
    endif()
    korvane_webview2_verified("${dir}" ok)
    if(NOT ok)
      file(REMOVE_RECURSE "${dir}")
      message(FATAL_ERROR "The package NuGet served as ${what} does not match the SHA-512 in "
                          "cmake/WebView2Sdk.cmake, so it was removed and not used.")
    endif()
  endif()
  set(KORVANE_WEBVIEW2_DIR "${dir}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  korvane_fetch_webview2_sdk()
endif()
