# Run by cpack on its staging tree before packing: files newer than the package date get that date, so
# the archives do not carry the time of the build.
find_program(PKV_FIND find REQUIRED)
execute_process(
  COMMAND ${PKV_FIND} ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -newermt @${CPACK_PKV_SOURCE_DATE_EPOCH}
          -exec touch -h -d @${CPACK_PKV_SOURCE_DATE_EPOCH} {} +
  COMMAND_ERROR_IS_FATAL ANY)
