# Run by cpack on each package it made: packs a .tar.gz again with its members in name order, so the
# archive does not depend on the order the file system lists a directory in.
find_program(PKV_TAR tar REQUIRED)
find_program(PKV_GZIP gzip REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  execute_process(COMMAND ${PKV_TAR} -xzpf ${package} -C ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB top RELATIVE ${tree} ${tree}/*)
  execute_process(
    COMMAND ${PKV_TAR} --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
            --mtime=@${CPACK_PKV_SOURCE_DATE_EPOCH} --clamp-mtime -C ${tree} -cf - ${top}
    COMMAND ${PKV_GZIP} -9n
    OUTPUT_FILE ${package}.sorted
    COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME ${package}.sorted ${package})
  file(REMOVE_RECURSE ${tree})
endforeach()
