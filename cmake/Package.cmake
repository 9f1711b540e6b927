# Installation where a desktop finds the program (`cmake --install`), and the Debian package
# (`cpack`) that the update check downloads and hands to the desktop's package installer.
include(GNUInstallDirs)

set(VANTRELO_PACKAGE_MAINTAINER "Vantrelo developers <dev@vantrelo.app>" CACHE STRING
    "Maintainer named in the Debian package")

# The package must carry the version the program reports, or an installed update would be
# offered again at every start.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/context/app_context.hpp _app_version_line
     REGEX "APP_VERSION = \"[^\"]+\"")
string(REGEX REPLACE ".*APP_VERSION = \"([^\"]+)\".*" "\\1" _app_version "${_app_version_line}")
if(NOT _app_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "project version ${PROJECT_VERSION} differs from APP_VERSION ${_app_version}")
endif()

set(_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_gen ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_gen})

install(FILES ${_pkg}/vantrelo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# A stripped program (the package's, `cmake --install --strip`) also loses the compiler's name
# in its .comment section, as Debian's own stripping does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/vantrelo\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# Icons: the brand image as SVG, and PNGs drawn from it (the small form below 48 px).
install(FILES ${CMAKE_SOURCE_DIR}/assets/brand/app-icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME vantrelo.svg)
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(_icons "")
  foreach(_size 16 24 32 48 64 128 256 512)
    if(_size LESS 48)
      set(_svg ${CMAKE_SOURCE_DIR}/assets/brand/app-icon-small.svg)
    else()
      set(_svg ${CMAKE_SOURCE_DIR}/assets/brand/app-icon.svg)
    endif()
    set(_png ${_gen}/icons/${_size}x${_size}/vantrelo.png)
    add_custom_command(OUTPUT ${_png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}/icons/${_size}x${_size}
      COMMAND ${RSVG_CONVERT} -w ${_size} -h ${_size} -o ${_png} ${_svg}
      DEPENDS ${_svg} VERBATIM)
    list(APPEND _icons ${_png})
    install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
  endforeach()
else()
  message(WARNING "rsvg-convert not found (librsvg2-bin): only the SVG icon is installed")
endif()

# The manual page and the package changelog, compressed as Debian wants them (no name or time
# in the gzip header, so the package is reproducible).
# Dated by SOURCE_DATE_EPOCH when it is set, else by the last commit, so that two packages of
# one commit are the same bytes however often the build folder is configured. (Outside a git
# checkout, with no SOURCE_DATE_EPOCH, the configure's own time.)
set(_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(_date_epoch STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _date_epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _git_failed)
    if(_git_failed OR NOT _date_epoch MATCHES "^[0-9]+$")
      set(_date_epoch "")
    else()
      # A new commit dates the documents anew at the next configure.
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _git_dir
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(EXISTS "${_git_dir}/logs/HEAD")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_git_dir}/logs/HEAD")
      endif()
    endif()
  endif()
endif()
# string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH when that is set.
set(_outer_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT _date_epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${_date_epoch}")
endif()
string(TIMESTAMP VANTRELO_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP VANTRELO_MANUAL_DATE "%Y-%m-%d" UTC)
if(_outer_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${_outer_epoch}")
endif()
configure_file(${_pkg}/vantrelo.1 ${_gen}/vantrelo.1 @ONLY)
configure_file(${_pkg}/changelog.in ${_gen}/changelog @ONLY)
foreach(_doc vantrelo.1 changelog)
  add_custom_command(OUTPUT ${_gen}/${_doc}.gz
    COMMAND gzip -9nc ${_gen}/${_doc} > ${_gen}/${_doc}.gz
    DEPENDS ${_gen}/${_doc} VERBATIM)
  list(APPEND _icons ${_gen}/${_doc}.gz)
endforeach()
add_custom_target(vantrelo_package_files ALL DEPENDS ${_icons})
# What `scripts/build --program` builds: the program and every file installed beside it, so that
# `cmake --install` and `cpack` (which build nothing themselves) find them all.
add_custom_target(vantrelo_program)
add_dependencies(vantrelo_program vantrelo vantrelo_package_files)
install(FILES ${_gen}/vantrelo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_pkg}/copyright ${_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: its dependencies are the packages of the libraries the program links
# (dpkg-shlibdeps), plus what it starts or loads at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrelo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vantrelo")
set(CPACK_PACKAGE_CONTACT ${VANTRELO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "assistant for job interviews and meetings")
# The long description, in lines of fewer than 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "An always-on-top bar listens to the other side of a call (the system audio)\n"
  "and to the user (the microphone), shows both as live transcripts, and streams\n"
  "AI answers from the back-end service, with the transcript, screenshots, files\n"
  "and the user's resume as context. A setup window holds the sign-in, the\n"
  "context of a session and its options.\n"
  ".\n"
  "The access token and the conversation history are kept on disk sealed\n"
  "under a key held in the desktop keyring; without a keyring, or with its\n"
  "unlock refused, they are written unsealed, in files only the user can\n"
  "read. The settings, the resume and job description among them, are a\n"
  "plain JSON file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# xdg-open opens links, the Google sign-in page and downloaded updates; the sound server's
# client library is loaded when listening starts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, libpulse0")
# The keyring holds the key that seals the token and the history (without one they are stored
# plain). The tray icon needs no library of its own: it speaks the tray protocols itself.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-desktop-portal")
# The package's archive members are dated as its documents: cpack reads SOURCE_DATE_EPOCH, which
# this file (read by cpack as it runs) sets unless the caller set it.
if(NOT _date_epoch STREQUAL "")
  file(CONFIGURE OUTPUT ${_gen}/CPackDate.cmake CONTENT [[
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "@_date_epoch@")
endif()
]] @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${_gen}/CPackDate.cmake)
endif()
include(CPack)
