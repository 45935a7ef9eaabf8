# SPDX-License-Identifier: Apache-2.0
# Every source, build and script file of the project names its licence in one of its first three lines.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/src/* ${SOURCE_DIR}/tests/* ${SOURCE_DIR}/bench/* ${SOURCE_DIR}/fuzz/* ${SOURCE_DIR}/cmake/*
  ${SOURCE_DIR}/packaging/*.in ${SOURCE_DIR}/share/*.in ${SOURCE_DIR}/scripts/*)
list(FILTER sources INCLUDE REGEX "(\\.(cpp|h|in|cmake|sh|py|supp)|CMakeLists\\.txt|^scripts/[^/.]+|^fuzz/run)$")
# The portable archive's README is a text for players, not a source.
list(FILTER sources EXCLUDE REGEX "^(fuzz/corpus/|packaging/README\\.portable\\.in$)")
list(APPEND sources CMakeLists.txt run test .ci/run)
set(missing)
foreach(file IN LISTS sources)
  file(STRINGS ${SOURCE_DIR}/${file} head LIMIT_COUNT 3)
  if(NOT head MATCHES "SPDX-License-Identifier: Apache-2\\.0")
    list(APPEND missing ${file})
  endif()
endforeach()
list(LENGTH sources checked)
if(missing)
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "no SPDX-License-Identifier line in the first lines of:\n  ${missing}")
endif()
message(STATUS "${checked} files name their licence")
