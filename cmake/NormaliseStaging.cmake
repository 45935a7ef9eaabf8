# SPDX-License-Identifier: Apache-2.0
# Run by cpack on its staging tree before packing, so that the packages carry neither the time of the
# build nor the builder's umask: files newer than the package date get that date, and every mode is
# u=rwX,go=rX (the install rules give files 644 or 755; the directories cpack makes itself follow the umask).
find_program(PKV_FIND find REQUIRED)
find_program(PKV_CHMOD chmod REQUIRED)
execute_process(COMMAND ${PKV_CHMOD} -R u=rwX,go=rX ${CPACK_TEMPORARY_INSTALL_DIRECTORY} COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${PKV_FIND} ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -newermt @${CPACK_PKV_SOURCE_DATE_EPOCH}
          -exec touch -h -d @${CPACK_PKV_SOURCE_DATE_EPOCH} {} +
  COMMAND_ERROR_IS_FATAL ANY)
