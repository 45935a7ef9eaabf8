# SPDX-License-Identifier: Apache-2.0
# The launcher with a base directory that does not exist ends with a non-zero status and a clear
# message on standard error, before any window (no display is given).
file(REMOVE_RECURSE ${BASE})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PATCHER_BASE=${BASE} --unset=DISPLAY --unset=WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb ${LAUNCHER}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
if(status EQUAL 0)
  message(FATAL_ERROR "expected a non-zero status, got ${status}")
endif()
if(NOT err MATCHES "pellwick-launcher: The game folder [^\n]*no-such-base/* does not exist")
  message(FATAL_ERROR "unexpected standard error: ${err}")
endif()
# The saved-login store's line comes first, before the run log would exist.
if(NOT out MATCHES "^USE_SECRET_STORE = (true|false)\n")
  message(FATAL_ERROR "standard output does not start with the store's line: ${out}")
endif()
if(err MATCHES "pkv::")
  message(FATAL_ERROR "the message names the program's own kind of failure: ${err}")
endif()
message(STATUS "status ${status}; stderr: ${err}")
