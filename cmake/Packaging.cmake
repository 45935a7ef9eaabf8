# SPDX-License-Identifier: Apache-2.0
# Install rules and packages. Every destination is relative to CMAKE_INSTALL_PREFIX (GNUInstallDirs),
# so `cmake --install build --prefix P` and DESTDIR put each file under P; the layout and the
# packaged-files directory are chosen in the top CMakeLists.txt (PKV_INSTALL_LAYOUT).
#   system: <bindir>/pellwick-launcher, a start script that puts the game in $XDG_DATA_HOME/pellwick-oskaval;
#     the program in <prefix>/${PKV_INSTALL_PROGRAM_DIR}, its pictures in <datadir>/pellwick-launcher/resources,
#     desktop entry, AppStream metadata, icons, manual pages, copyright and changelog. With the tools,
#     <bindir>/pellwick-patch beside it (component "launcher"), and pellwick-publish, pellwick-sandbox
#     and the sandbox's demo game for operators (component "operator").
#   portable: one directory: the executable with resources/ beside it, a README and the licence; the
#     game installs into that same directory (a packaged build's base directory).
# PKV_PORTABLE_PACKAGE adds the portable directory to a system-layout build as the component "portable",
# which a plain install leaves out: one build makes both .debs and the .tar.gz (cpack --preset package-*).
set(PKV_PACKAGE_MAINTAINER "Pellwick Oskaval Support <support@pellwickoskaval.example>"
    CACHE STRING "Maintainer of the Debian packages: Name <address>")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# install(FILES) and install(DIRECTORY) give files 644 and install(PROGRAMS) 755 whatever the sources' modes;
# only the demo game's engine, a program among its data, is named here.
set(pkv_program_modes OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The launcher's pictures. The Windows updater's public key is only for Windows builds.
set(pkv_resource_excludes PATTERN "*.sh" EXCLUDE PATTERN "*.py" EXCLUDE)
if(NOT WIN32)
  list(APPEND pkv_resource_excludes PATTERN "dsa_pub.pem" EXCLUDE)
endif()

# pkv_install_portable(TARGET COMPONENT [EXCLUDE_FROM_ALL]): the portable directory at the top of the prefix.
function(pkv_install_portable target component)
  # What the portable archive needs from the system, by Debian 12 package name: the libraries the
  # launcher links (the package test checks this list against the .deb's computed dependencies) and
  # the CA certificates that every TLS connection verifies against.
  if(PKV_QT_MAJOR STREQUAL "5")
    set(qt_packages "libqt5widgets5=Qt 5.15 widgets" "libqt5gui5=Qt 5.15 GUI, with its X11 platform plugin"
                    "libqt5core5a=Qt 5.15 core" "libqt5keychain1=QtKeychain, the secret store"
                    "libqt5dbus5=Qt 5.15 D-Bus, the way to the secret store"
                    "libqt5network5=Qt 5.15 network, the local socket a second start reaches the first by")
  else()
    set(qt_packages "libqt6widgets6=Qt 6 widgets" "libqt6gui6=Qt 6 GUI" "qt6-qpa-plugins=Qt 6's X11 platform plugin"
                    "libqt6core6=Qt 6 core" "libqt6keychain1=QtKeychain, the secret store"
                    "libqt6dbus6=Qt 6 D-Bus, the way to the secret store"
                    "libqt6network6=Qt 6 network, the local socket a second start reaches the first by")
  endif()
  set(PKV_PORTABLE_GLIBC "2.34")
  set(PKV_PORTABLE_PACKAGES "")
  set(PKV_PORTABLE_PACKAGE_LINE "")
  foreach(entry IN LISTS qt_packages ITEMS "libcurl4=libcurl with OpenSSL" "libssl3=OpenSSL 3" "libbz2-1.0=bzip2"
          "liblzma5=xz" "libstdc++6=the C++ library of GCC 12" "libgcc-s1=GCC's support library"
          "ca-certificates=the system's CA certificates")
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR eq "${eq} + 1")
    string(SUBSTRING "${entry}" ${eq} -1 what)
    string(APPEND PKV_PORTABLE_PACKAGES "  ${name} (${what})\n")
    string(APPEND PKV_PORTABLE_PACKAGE_LINE " ${name}")
  endforeach()
  string(STRIP "${PKV_PORTABLE_PACKAGE_LINE}" PKV_PORTABLE_PACKAGE_LINE)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/README.portable.in ${CMAKE_BINARY_DIR}/packaging/README @ONLY)
  install(TARGETS ${target} RUNTIME DESTINATION . COMPONENT ${component} ${ARGN})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources DESTINATION . COMPONENT ${component} ${ARGN}
          ${pkv_resource_excludes})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/README ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT ${component}
          ${ARGN})
endfunction()

# pkv_gzip_document(NAME SOURCE): NAME.gz in the build's packaging/ directory, as Debian wants manual
# pages and changelogs (gzip -9n: no name, no time); appended to pkv_gzipped.
set(pkv_gzipped)
find_program(PKV_GZIP gzip REQUIRED)
macro(pkv_gzip_document name from)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${name}.gz
                     COMMAND ${PKV_GZIP} -9n -c ${from} > ${CMAKE_BINARY_DIR}/packaging/${name}.gz
                     DEPENDS ${from} VERBATIM)
  list(APPEND pkv_gzipped ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
endmacro()

# pkv_install_documents(PACKAGE COMPONENT): the copyright file and the changelog in <datadir>/doc/PACKAGE.
# They are the .deb's own files (a distribution writes its own), so a plain `cmake --install` leaves them
# out, as it does the lintian overrides; cpack, which installs each component by name, packs them.
function(pkv_install_documents package component)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

if(PKV_INSTALL_LAYOUT STREQUAL "portable")
  pkv_install_portable(pellwick-launcher launcher)
else()
  set(pkv_files_dir ${CMAKE_INSTALL_DATADIR}/pellwick-launcher)
  install(TARGETS pellwick-launcher RUNTIME DESTINATION ${PKV_INSTALL_PROGRAM_DIR} COMPONENT launcher)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources DESTINATION ${pkv_files_dir} COMPONENT launcher
          ${pkv_resource_excludes} PATTERN "icons" EXCLUDE)
  # The window's icons are the desktop's: resources/icons holds links to them, so they are shipped once.
  set(pkv_window_icon_sizes 48 64 128 256)
  foreach(size 16 32 48 64 96 128 256)
    set(icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/icon_${size}x${size}.png DESTINATION ${icon_dir}
            RENAME pellwick-launcher.png COMPONENT launcher)
    if(size IN_LIST pkv_window_icon_sizes)
      cmake_path(RELATIVE_PATH icon_dir BASE_DIRECTORY ${pkv_files_dir}/resources/icons OUTPUT_VARIABLE link_target)
      file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/icons)
      file(CREATE_LINK ${link_target}/pellwick-launcher.png ${CMAKE_BINARY_DIR}/packaging/icons/icon_${size}x${size}.png
           SYMBOLIC)
      install(FILES ${CMAKE_BINARY_DIR}/packaging/icons/icon_${size}x${size}.png DESTINATION ${pkv_files_dir}/resources/icons
              COMPONENT launcher)
    endif()
  endforeach()

  set(PKV_DESKTOP_EXEC "pellwick-launcher")
  configure_file(${CMAKE_SOURCE_DIR}/share/pellwick-launcher.desktop.in ${CMAKE_BINARY_DIR}/share/${PKV_APP_ID}.desktop @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/share/pellwick-launcher.metainfo.xml.in
                 ${CMAKE_BINARY_DIR}/share/${PKV_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/share/${PKV_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT launcher)
  install(FILES ${CMAKE_BINARY_DIR}/share/${PKV_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
          COMPONENT launcher)

  # The start script names the program by the prefix it is installed under (`cmake --install --prefix`
  # and cpack included), so it is made when it is installed.
  set(pkv_script ${CMAKE_BINARY_DIR}/packaging/installed/pellwick-launcher)
  install(CODE "
    set(PKV_INSTALLED_EXECUTABLE [[${PKV_INSTALL_PROGRAM_DIR}/pellwick-launcher]])
    set(PKV_PLAYER_GAME_FOLDER [[${PKV_PLAYER_GAME_FOLDER}]])
    cmake_path(ABSOLUTE_PATH PKV_INSTALLED_EXECUTABLE BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\" NORMALIZE)
    configure_file([[${CMAKE_SOURCE_DIR}/packaging/pellwick-launcher.sh.in]] [[${pkv_script}]] @ONLY)"
    COMPONENT launcher)
  install(PROGRAMS ${pkv_script} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT launcher)

  configure_file(${CMAKE_SOURCE_DIR}/packaging/pellwick-launcher.1.in ${CMAKE_BINARY_DIR}/packaging/pellwick-launcher.1 @ONLY)
  pkv_gzip_document(pellwick-launcher.1 ${CMAKE_BINARY_DIR}/packaging/pellwick-launcher.1)
  pkv_gzip_document(changelog ${PKV_CHANGELOG})
  set(pkv_launcher_pages ${CMAKE_BINARY_DIR}/packaging/pellwick-launcher.1.gz)
  pkv_install_documents(pellwick-launcher launcher)

  if(PKV_BUILD_TOOLS)
    # A player may update the game without the window.
    install(TARGETS pellwick-patch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT launcher)
    pkv_gzip_document(pellwick-patch.1 ${PROJECT_BINARY_DIR}/src/tools/patch/pellwick-patch.1)
    list(APPEND pkv_launcher_pages ${CMAKE_BINARY_DIR}/packaging/pellwick-patch.1.gz)

    # The operator's tools: releases, and the stand-in services with their demo game.
    install(TARGETS pellwick-publish pellwick-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT operator)
    install(DIRECTORY ${PKV_DEMO_GAME_DIR}/versions ${PKV_DEMO_GAME_DIR}/release
            DESTINATION ${PKV_DEMO_GAME_INSTALL_DIR} COMPONENT operator
            # The publish history's names carry the time of the build; the sandbox serves the releases only.
            PATTERN "manifests" EXCLUDE
            PATTERN "PKVEngine" PERMISSIONS ${pkv_program_modes})
    pkv_gzip_document(pellwick-publish.1 ${PROJECT_BINARY_DIR}/src/tools/publish/pellwick-publish.1)
    pkv_gzip_document(pellwick-sandbox.1 ${PROJECT_BINARY_DIR}/src/tools/sandbox/pellwick-sandbox.1)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/pellwick-publish.1.gz ${CMAKE_BINARY_DIR}/packaging/pellwick-sandbox.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT operator)
    pkv_install_documents(${PKV_OPERATOR_PACKAGE} operator)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/${PKV_OPERATOR_PACKAGE}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${PKV_OPERATOR_PACKAGE} COMPONENT operator
            EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${pkv_launcher_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT launcher)
  add_custom_target(pkv-package-documents ALL DEPENDS ${pkv_gzipped})
  if(PKV_BUILD_TOOLS AND NOT CMAKE_CROSSCOMPILING)
    add_dependencies(pkv-package-documents pellwick-patch-manpage pellwick-publish-manpage)
  endif()

  if(PKV_PORTABLE_PACKAGE)
    pkv_install_portable(pellwick-launcher-portable portable EXCLUDE_FROM_ALL)
  endif()
endif()

set(CPACK_PACKAGE_NAME "pellwick-launcher")
set(CPACK_PACKAGE_VENDOR "Pellwick Oskaval")
set(CPACK_PACKAGE_CONTACT "${PKV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
# Read by cpack for each generator: which components each one packs (cmake/CPackProject.cmake).
set(CPACK_PKV_SOURCE_DATE_EPOCH ${PKV_SOURCE_DATE_EPOCH})
set(CPACK_PKV_LAYOUT ${PKV_INSTALL_LAYOUT})
set(CPACK_PKV_TOOLS ${PKV_BUILD_TOOLS})
set(CPACK_PKV_PORTABLE ${PKV_PORTABLE_PACKAGE})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/CPackProject.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/NormaliseStaging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/RepackSorted.cmake)

# The .debs.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PKV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every connection is TLS, verified against the system's CA certificates. Qt 6's X11 platform plugin,
# which the launcher loads at run time (so dpkg-shlibdeps cannot see it), is a package of its own.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
if(PKV_QT_MAJOR STREQUAL "6")
  set(CPACK_DEBIAN_LAUNCHER_PACKAGE_DEPENDS "ca-certificates, qt6-qpa-plugins")
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${PKV_SITE_HOST}/")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME "pellwick-launcher")
# A client of the operator's online services; the game itself is not in the package.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION "net")
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION "launcher of the online game Pellwick Oskaval
The launcher of the online game Pellwick Oskaval. Before each login it brings
every game file up to date from the operator's download mirrors, with small
patches or fresh downloads. It logs the player in with a password, a saved
account, a two-step login code or through the login queue, starts the game
and hides while the game runs. It remembers accounts in the system's secret
store and shows the game's news.
.
The game itself is installed for each user, in
~/.local/share/pellwick-oskaval. pellwick-patch brings an installation up to
date without the window.")
set(CPACK_DEBIAN_OPERATOR_PACKAGE_NAME "${PKV_OPERATOR_PACKAGE}")
set(CPACK_DEBIAN_OPERATOR_PACKAGE_SECTION "devel")
set(CPACK_COMPONENT_OPERATOR_DESCRIPTION "Pellwick Oskaval operator's tools: releases and a test sandbox
Tools for the operator of the online game Pellwick Oskaval.
.
pellwick-publish turns the game's files as players must have them into a
release the launcher patches from: the patch manifest, a bzip2 download of
every file and BSDIFF40 patches from older versions, optionally signed.
.
pellwick-sandbox stands in for the operator's services on 127.0.0.1 over
HTTPS (account login, mirror list, manifest, downloads, news), with a small
demo game, for trying a launcher build before it meets the real services.")

# The portable archive: one directory named after the package.
set(CPACK_ARCHIVE_PORTABLE_FILE_NAME "pellwick-launcher-${PROJECT_VERSION}-Linux")
include(CPack)
