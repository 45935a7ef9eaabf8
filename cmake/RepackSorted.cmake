# SPDX-License-Identifier: Apache-2.0
# Run by cpack on each package it made, so that the bytes depend on neither the order the file system
# lists a directory in nor the builder's umask:
#   .tar.gz: packed again with its members in name order and modes of u=rwX,go=rX;
#   .deb: the ar container written again deterministically (cpack gives its members the umask's modes).
find_program(PKV_TAR tar REQUIRED)
find_program(PKV_GZIP gzip REQUIRED)
find_program(PKV_AR ar REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    file(MAKE_DIRECTORY ${tree})
    execute_process(COMMAND ${PKV_TAR} -xzpf ${package} -C ${tree} COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB top RELATIVE ${tree} ${tree}/*)
    execute_process(
      COMMAND ${PKV_TAR} --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX
              --mtime=@${CPACK_PKV_SOURCE_DATE_EPOCH} --clamp-mtime -C ${tree} -cf - ${top}
      COMMAND ${PKV_GZIP} -9n
      OUTPUT_FILE ${package}.sorted
      COMMAND_ERROR_IS_FATAL ANY)
    file(RENAME ${package}.sorted ${package})
    file(REMOVE_RECURSE ${tree})
  elseif(package MATCHES "\\.deb$")
    set(tree ${package}.members)
    file(REMOVE_RECURSE ${tree})
    file(MAKE_DIRECTORY ${tree})
    execute_process(COMMAND ${PKV_AR} t ${package} OUTPUT_VARIABLE members OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" members "${members}")  # debian-binary, control.tar.*, data.tar.*, in that order
    execute_process(COMMAND ${PKV_AR} x ${package} WORKING_DIRECTORY ${tree} COMMAND_ERROR_IS_FATAL ANY)
    # D: owner 0, group 0, mode 644 and time 0 for every member.
    execute_process(COMMAND ${PKV_AR} rcD ${package}.repacked ${members} WORKING_DIRECTORY ${tree}
                    COMMAND_ERROR_IS_FATAL ANY)
    file(RENAME ${package}.repacked ${package})
    file(REMOVE_RECURSE ${tree})
  endif()
endforeach()
