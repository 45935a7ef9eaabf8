# SPDX-License-Identifier: Apache-2.0
# The date the release carries (manual pages, AppStream release date, the packages' file times):
# SOURCE_DATE_EPOCH when set, else the date of the changelog's newest entry, so that two builds of one
# commit give the same bytes. Sets PKV_SOURCE_DATE_EPOCH (seconds) and PKV_RELEASE_DATE (YYYY-MM-DD, UTC).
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
