# Install layout and packages.
#   PKV_INSTALL_LAYOUT=portable: one self-contained directory: the executable with resources/ beside it;
#     the game installs into that same directory (a packaged build's base directory).
#   PKV_INSTALL_LAYOUT=system: the launcher's files under /opt/pellwick-launcher, a start script in
#     /usr/bin that puts the game in $XDG_DATA_HOME/pellwick-oskaval, desktop integration under /usr/share.
set(PKV_INSTALL_LAYOUT "portable" CACHE STRING "portable or system")
set_property(CACHE PKV_INSTALL_LAYOUT PROPERTY STRINGS portable system)

if(PKV_INSTALL_LAYOUT STREQUAL "system")
  set(PKV_APP_DIR "opt/pellwick-launcher")
  set(PKV_SHARE_DIR "usr/share")
  set(PKV_DESKTOP_EXEC "pellwick-launcher")
else()
  set(PKV_APP_DIR ".")
  set(PKV_SHARE_DIR "share")
  set(PKV_DESKTOP_EXEC "pellwick-launcher")
endif()

string(TIMESTAMP PKV_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${CMAKE_SOURCE_DIR}/share/pellwick-launcher.desktop.in ${CMAKE_BINARY_DIR}/share/pellwick-launcher.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/share/pellwick-launcher.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/share/net.pellwickoskaval.launcher.metainfo.xml @ONLY)

install(TARGETS pellwick-launcher RUNTIME DESTINATION ${PKV_APP_DIR} COMPONENT launcher)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources DESTINATION ${PKV_APP_DIR}/${PKV_PACKAGED_FILES_DIR} COMPONENT launcher
        PATTERN "*.sh" EXCLUDE PATTERN "*.py" EXCLUDE)
install(FILES ${CMAKE_BINARY_DIR}/share/pellwick-launcher.desktop DESTINATION ${PKV_SHARE_DIR}/applications COMPONENT launcher)
install(FILES ${CMAKE_BINARY_DIR}/share/net.pellwickoskaval.launcher.metainfo.xml DESTINATION ${PKV_SHARE_DIR}/metainfo
        COMPONENT launcher)
foreach(size 16 32 48 64 96 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/icon_${size}x${size}.png
          DESTINATION ${PKV_SHARE_DIR}/icons/hicolor/${size}x${size}/apps RENAME pellwick-launcher.png COMPONENT launcher
          OPTIONAL)
endforeach()
if(PKV_INSTALL_LAYOUT STREQUAL "system")
  set(PKV_INSTALLED_EXECUTABLE "/${PKV_APP_DIR}/pellwick-launcher")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/pellwick-launcher.sh.in ${CMAKE_BINARY_DIR}/packaging/pellwick-launcher @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/pellwick-launcher DESTINATION usr/bin COMPONENT launcher)
endif()

set(CPACK_PACKAGE_NAME "pellwick-launcher")
set(CPACK_PACKAGE_VENDOR "Pellwick Oskaval")
set(CPACK_PACKAGE_CONTACT "Pellwick Oskaval Support <support@${PKV_WEB_HOST}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Launcher of the online game Pellwick Oskaval")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
if(PKV_INSTALL_LAYOUT STREQUAL "system")
  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION "games")
else()
  set(CPACK_GENERATOR "TGZ")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
include(CPack)
