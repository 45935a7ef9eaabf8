# SPDX-License-Identifier: Apache-2.0
# One switch for the sanitized builds: PKV_SANITIZE lists the sanitizers (as -fsanitize takes them, for
# instance "address,undefined" or "thread") and every compile and link of the build gets them.
set(PKV_SANITIZE "" CACHE STRING "Sanitizers for every target, comma-separated as -fsanitize takes them (empty: none)")
option(PKV_FUZZ_COVERAGE "Coverage instrumentation for libFuzzer in every target (clang)" OFF)

if(PKV_SANITIZE)
  add_compile_options(-fsanitize=${PKV_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PKV_SANITIZE})
  if(PKV_SANITIZE MATCHES "undefined")
    # A finding ends the test that made it.
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
if(PKV_FUZZ_COVERAGE)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
