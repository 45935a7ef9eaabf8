# SPDX-License-Identifier: Apache-2.0
# The launcher's --version prints the version alone and --help says there are no options, both exit 0,
# and an unknown option exits 2, all without a display and without making any file.
file(REMOVE_RECURSE ${BASE})
file(MAKE_DIRECTORY ${BASE})
function(run_launcher expected_status)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PATCHER_BASE=${BASE} --unset=DISPLAY --unset=WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb
            ${LAUNCHER} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(NOT status STREQUAL expected_status)
    message(FATAL_ERROR "${ARGN}: expected status ${expected_status}, got ${status}; stdout: ${out}; stderr: ${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

set(no_options "pellwick-launcher takes no command-line options: start it without any to open the launcher window.")
run_launcher(0 --version)
if(NOT out STREQUAL "pellwick-launcher ${VERSION}\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "--version: stdout: ${out}; stderr: ${err}")
endif()
foreach(option --help -h)
  run_launcher(0 ${option})
  if(NOT out STREQUAL "pellwick-launcher ${VERSION}\n${no_options}\n" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${option}: stdout: ${out}; stderr: ${err}")
  endif()
endforeach()

run_launcher(2 --bogus)
if(NOT err STREQUAL "pellwick-launcher: unknown option --bogus\n${no_options}\n" OR out MATCHES "pellwick-launcher")
  message(FATAL_ERROR "--bogus: stdout: ${out}; stderr: ${err}")
endif()
file(GLOB made ${BASE}/* ${BASE}/.*)
if(made)
  message(FATAL_ERROR "files were made: ${made}")
endif()
