# SPDX-License-Identifier: Apache-2.0
# Release builds: stack protector, fortified libc calls, full RELRO, position-independent executables.
# The `package` preset also splits each shipped executable's debug symbols (DWARF, from -g) into a file
# of its own (the shipped binary is stripped and points to it by debuglink), so a crash address maps
# to a source file and line.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(pkv_hardening_default ON)
else()
  set(pkv_hardening_default OFF)
endif()
option(PKV_HARDENING "Hardening flags (default: on in Release builds)" ${pkv_hardening_default})
if(PKV_HARDENING)
  include(CheckPIESupported)
  check_pie_supported(OUTPUT_VARIABLE pkv_pie_output LANGUAGES C CXX)
  if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
    message(FATAL_ERROR "Hardening needs position-independent executables, which the linker refuses: ${pkv_pie_output}")
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -D_FORTIFY_SOURCE=2)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  # No build directory in the binaries or their debug symbols: two builds of one commit give the same
  # bytes wherever they ran. The build tree's own mapping comes last, so it wins for a tree inside the sources.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
endif()

# The `package` preset strips the shipped executables itself and keeps their symbols beside them; any other
# build leaves stripping and debug-symbol packages to whoever packages it (a distribution's tools).
option(PKV_SPLIT_DEBUG "Strip each shipped executable after linking and keep its debug symbols in <executable>.debug" OFF)
function(pkv_split_debug_symbols target)
  if(NOT PKV_SPLIT_DEBUG)
    return()
  endif()
  find_program(OBJCOPY objcopy REQUIRED)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${OBJCOPY} --strip-all --remove-section=.comment $<TARGET_FILE:${target}>
    COMMAND ${OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Splitting debug symbols of ${target}")
endfunction()
