# SPDX-License-Identifier: Apache-2.0
# Read by cpack before each generator: the components it packs, and the dates it stamps.
#   DEB: one package per component: pellwick-launcher (the launcher and pellwick-patch) and, in a
#        build with the tools, pellwick-operator-tools (pellwick-publish and pellwick-sandbox).
#   TGZ: the portable directory: the whole install of a portable-layout build, or the component
#        "portable" of a system-layout build made with PKV_PORTABLE_PACKAGE.
if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT CPACK_PKV_LAYOUT STREQUAL "system")
    message(FATAL_ERROR "The .deb is made from a build with PKV_INSTALL_LAYOUT=system (cmake --preset package)")
  endif()
  # The .deb installs under the prefix the build was configured for (the start script is written for it).
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CPACK_INSTALL_PREFIX}")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  # Each component's description begins with its own summary line, which the shared one would precede.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  set(CPACK_COMPONENTS_ALL launcher)
  if(CPACK_PKV_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL operator)
  endif()
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  if(CPACK_PKV_LAYOUT STREQUAL "portable")
    set(CPACK_COMPONENTS_ALL launcher)
    set(CPACK_ARCHIVE_LAUNCHER_FILE_NAME "${CPACK_ARCHIVE_PORTABLE_FILE_NAME}")
  elseif(CPACK_PKV_PORTABLE)
    set(CPACK_COMPONENTS_ALL portable)
  else()
    message(FATAL_ERROR "The portable archive is made from a build with PKV_PORTABLE_PACKAGE=ON or PKV_INSTALL_LAYOUT=portable")
  endif()
endif()
# The .deb generator takes its own time stamps from SOURCE_DATE_EPOCH.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_PKV_SOURCE_DATE_EPOCH}")
