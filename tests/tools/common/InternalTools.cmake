# SPDX-License-Identifier: Apache-2.0
# The build's internal tools (TOOLS: name=path;...): "--help" and "-h" print the usage on standard output
# and exit 0; an option they do not have, or a wrong count of operands, exits 2 with the usage on
# standard error and makes nothing.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
foreach(entry IN LISTS TOOLS)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 tool)
  foreach(case "0;--help" "0;-h" "2;--bogus" "2;-x;a;b;c" "2" "2;a;b;c;d;e")
    list(POP_FRONT case expected)
    execute_process(COMMAND ${tool} ${case} WORKING_DIRECTORY ${WORK}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
    if(NOT status STREQUAL expected)
      message(FATAL_ERROR "${name} ${case}: expected status ${expected}, got ${status}; stdout: ${out}; stderr: ${err}")
    endif()
    set(usage_stream "${err}")
    set(other_stream "${out}")
    if(expected EQUAL 0)
      set(usage_stream "${out}")
      set(other_stream "${err}")
    endif()
    if(NOT usage_stream MATCHES "^(${name}: unknown option [^\n]*\n)?usage: ${name} [^\n]+\n[A-Z][^\n]+\\.\n$"
       OR NOT other_stream STREQUAL "")
      message(FATAL_ERROR "${name} ${case}: stdout: ${out}; stderr: ${err}")
    endif()
  endforeach()
endforeach()
file(GLOB made ${WORK}/*)
if(made)
  message(FATAL_ERROR "a wrong command line made files: ${made}")
endif()
message(STATUS "every internal tool answers --help")
