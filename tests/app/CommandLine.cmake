# The launcher's --help and --version print and exit 0 and an unknown option exits 2, all without a
# display and without opening a run log.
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
foreach(option --version --help)
  run_launcher(0 ${option})
  if(NOT out MATCHES "(^|\n)pellwick-launcher ${VERSION}\n${no_options}\n$" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${option}: stdout: ${out}; stderr: ${err}")
  endif()
endforeach()

run_launcher(2 --bogus)
if(NOT err STREQUAL "pellwick-launcher: unknown option --bogus\n${no_options}\n" OR out MATCHES "pellwick-launcher")
  message(FATAL_ERROR "--bogus: stdout: ${out}; stderr: ${err}")
endif()
if(EXISTS ${BASE}/logs_launcher)
  message(FATAL_ERROR "a run log was opened")
endif()
