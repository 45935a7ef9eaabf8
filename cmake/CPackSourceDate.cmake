# Read by cpack before each generator: the .deb generator takes its own time stamps from SOURCE_DATE_EPOCH.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_PKV_SOURCE_DATE_EPOCH}")
