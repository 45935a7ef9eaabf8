# Release builds: stack protector, fortified libc calls, full RELRO, and the launcher's debug symbols
# split into a file of their own (the shipped binary is stripped and points to it by debuglink).
option(PKV_HARDENING "Hardening flags" OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(PKV_HARDENING ON)
endif()
if(PKV_HARDENING)
  add_compile_options(-fstack-protector-strong -D_FORTIFY_SOURCE=2 -fPIE)
  add_link_options(-Wl,-z,relro -Wl,-z,now -pie)
endif()

function(pkv_split_debug_symbols target)
  if(NOT PKV_HARDENING)
    return()
  endif()
  find_program(OBJCOPY objcopy REQUIRED)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${OBJCOPY} --strip-all $<TARGET_FILE:${target}>
    COMMAND ${OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Splitting debug symbols of ${target}")
endfunction()
