# Install layout and packages (PKV_INSTALL_LAYOUT is set in the top CMakeLists.txt).
#   portable: one directory: the executable with resources/ beside it, a README and the licence; the
#     game installs into that same directory (a packaged build's base directory).
#   system (the .deb): the program in /usr/lib/pellwick-launcher, its pictures in
#     /usr/share/pellwick-launcher/resources, a start script /usr/bin/pellwick-launcher that puts the game
#     in $XDG_DATA_HOME/pellwick-oskaval, desktop integration, manual page and documents under /usr/share.
set(PKV_PACKAGE_MAINTAINER "Pellwick Oskaval Support <support@pellwickoskaval.example>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")

# The date the packages carry (AppStream release date, manual page, file times): SOURCE_DATE_EPOCH when
# set, else the date of the changelog's newest entry, so that two builds of one commit give the same bytes.
set(PKV_CHANGELOG ${CMAKE_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PKV_CHANGELOG})
file(STRINGS ${PKV_CHANGELOG} pkv_changelog_head LIMIT_COUNT 1)
if(NOT pkv_changelog_head MATCHES "^pellwick-launcher \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}: ${pkv_changelog_head}")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(PKV_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_program(PKV_DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)
  execute_process(COMMAND ${PKV_DPKG_PARSECHANGELOG} -l ${PKV_CHANGELOG} -S Timestamp
                  OUTPUT_VARIABLE PKV_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT PKV_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${PKV_SOURCE_DATE_EPOCH}")
endif()
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH itself; it is set here for the changelog's date too.
set(pkv_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${PKV_SOURCE_DATE_EPOCH})
string(TIMESTAMP PKV_RELEASE_DATE "%Y-%m-%d" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${pkv_saved_epoch}")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(PKV_INSTALL_LAYOUT STREQUAL "system")
  set(PKV_APP_DIR "usr/lib/pellwick-launcher")
  set(PKV_SHARE_DIR "usr/share")
  set(PKV_DOC_DIR "usr/share/doc/pellwick-launcher")
else()
  set(PKV_APP_DIR ".")
endif()
cmake_path(SET PKV_FILES_INSTALL_DIR NORMALIZE "${PKV_APP_DIR}/${PKV_PACKAGED_FILES_DIR}")

install(TARGETS pellwick-launcher RUNTIME DESTINATION ${PKV_APP_DIR} COMPONENT launcher)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources DESTINATION ${PKV_FILES_INSTALL_DIR} COMPONENT launcher
        PATTERN "*.sh" EXCLUDE PATTERN "*.py" EXCLUDE)

if(PKV_INSTALL_LAYOUT STREQUAL "system")
  set(PKV_DESKTOP_EXEC "pellwick-launcher")
  configure_file(${CMAKE_SOURCE_DIR}/share/pellwick-launcher.desktop.in ${CMAKE_BINARY_DIR}/share/pellwick-launcher.desktop @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/share/pellwick-launcher.metainfo.xml.in
                 ${CMAKE_BINARY_DIR}/share/net.pellwickoskaval.launcher.metainfo.xml @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/share/pellwick-launcher.desktop DESTINATION ${PKV_SHARE_DIR}/applications
          COMPONENT launcher)
  install(FILES ${CMAKE_BINARY_DIR}/share/net.pellwickoskaval.launcher.metainfo.xml DESTINATION ${PKV_SHARE_DIR}/metainfo
          COMPONENT launcher)
  foreach(size 16 32 48 64 96 128 256)
    install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/icon_${size}x${size}.png
            DESTINATION ${PKV_SHARE_DIR}/icons/hicolor/${size}x${size}/apps RENAME pellwick-launcher.png COMPONENT launcher
            OPTIONAL)
  endforeach()

  set(PKV_INSTALLED_EXECUTABLE "/${PKV_APP_DIR}/pellwick-launcher")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/pellwick-launcher.sh.in ${CMAKE_BINARY_DIR}/packaging/pellwick-launcher @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/pellwick-launcher DESTINATION usr/bin COMPONENT launcher)

  # Debian wants the manual page and the changelog compressed with gzip -9n (no name, no time).
  configure_file(${CMAKE_SOURCE_DIR}/packaging/pellwick-launcher.1.in ${CMAKE_BINARY_DIR}/packaging/pellwick-launcher.1 @ONLY)
  find_program(PKV_GZIP gzip REQUIRED)
  set(pkv_compressed)
  foreach(pair "packaging/pellwick-launcher.1=${CMAKE_BINARY_DIR}/packaging/pellwick-launcher.1"
               "packaging/changelog=${PKV_CHANGELOG}")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 from)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${name}.gz
                       COMMAND ${PKV_GZIP} -9n -c ${from} > ${CMAKE_BINARY_DIR}/${name}.gz
                       DEPENDS ${from} VERBATIM)
    list(APPEND pkv_compressed ${CMAKE_BINARY_DIR}/${name}.gz)
  endforeach()
  add_custom_target(pkv-package-documents ALL DEPENDS ${pkv_compressed})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/pellwick-launcher.1.gz DESTINATION ${PKV_SHARE_DIR}/man/man1 COMPONENT launcher)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/copyright
          DESTINATION ${PKV_DOC_DIR} COMPONENT launcher)
else()
  # What the portable archive needs from the system, by Debian 12 package name: the libraries the
  # launcher links (the package test checks this list against the .deb's computed dependencies) and
  # the CA certificates that every TLS connection verifies against.
  set(PKV_PORTABLE_GLIBC "2.34")
  set(pkv_portable_packages
      "libqt5widgets5=Qt 5.15 widgets"
      "libqt5gui5=Qt 5.15 GUI, with its X11 platform plugin"
      "libqt5core5a=Qt 5.15 core"
      "libqt5keychain1=QtKeychain, the secret store"
      "libqt5dbus5=Qt 5.15 D-Bus, the way to the secret store"
      "libcurl4=libcurl with OpenSSL"
      "libssl3=OpenSSL 3"
      "libbz2-1.0=bzip2"
      "liblzma5=xz"
      "libstdc++6=the C++ library of GCC 12"
      "libgcc-s1=GCC's support library"
      "ca-certificates=the system's CA certificates")
  set(PKV_PORTABLE_PACKAGES "")
  set(PKV_PORTABLE_PACKAGE_LINE "")
  foreach(entry IN LISTS pkv_portable_packages)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR eq "${eq} + 1")
    string(SUBSTRING "${entry}" ${eq} -1 what)
    string(APPEND PKV_PORTABLE_PACKAGES "  ${name} (${what})\n")
    string(APPEND PKV_PORTABLE_PACKAGE_LINE " ${name}")
  endforeach()
  string(STRIP "${PKV_PORTABLE_PACKAGE_LINE}" PKV_PORTABLE_PACKAGE_LINE)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/README.portable.in ${CMAKE_BINARY_DIR}/packaging/README @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/README ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT launcher)
endif()

set(CPACK_PACKAGE_NAME "pellwick-launcher")
set(CPACK_PACKAGE_VENDOR "Pellwick Oskaval")
set(CPACK_PACKAGE_CONTACT "${PKV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher of the online game Pellwick Oskaval")
set(CPACK_PACKAGE_DESCRIPTION "The launcher of the online game Pellwick Oskaval. Before each login it brings
every game file up to date from the operator's download mirrors, with small
patches or fresh downloads. It logs the player in with a password, a saved
account, a two-step login code or through the login queue, starts the game
and hides while the game runs. It remembers accounts in the system's secret
store and shows the game's news.

The game itself is installed for each user, in
~/.local/share/pellwick-oskaval.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
# Times inside the packages: no file newer than the package date, and the .deb's own times from it.
set(CPACK_PKV_SOURCE_DATE_EPOCH ${PKV_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/CPackSourceDate.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/ClampFileTimes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/RepackSorted.cmake)
if(PKV_INSTALL_LAYOUT STREQUAL "system")
  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PKV_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Every connection is TLS, verified against the system's CA certificates.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
  # A client of the operator's online services; the game itself is not in the package.
  set(CPACK_DEBIAN_PACKAGE_SECTION "net")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${PKV_SITE_HOST}/")
else()
  set(CPACK_GENERATOR "TGZ")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
include(CPack)
