# SPDX-License-Identifier: Apache-2.0
add_library(pkv_warnings INTERFACE)
target_compile_options(pkv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wformat=2 -Werror=switch -Wimplicit-fallthrough)
# Warnings are errors in the developer, sanitizer, lint and fuzz presets (and so in CI), not in release
# builds: a newer compiler's new warning must not break a distribution's build.
option(PKV_WERROR "Treat compiler warnings as errors" OFF)
if(PKV_WERROR)
  target_compile_options(pkv_warnings INTERFACE -Werror)
endif()
