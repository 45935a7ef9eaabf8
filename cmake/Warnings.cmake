add_library(pkv_warnings INTERFACE)
target_compile_options(pkv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wformat=2 -Werror=switch -Wimplicit-fallthrough)
if(PKV_WERROR)
  target_compile_options(pkv_warnings INTERFACE -Werror)
endif()
