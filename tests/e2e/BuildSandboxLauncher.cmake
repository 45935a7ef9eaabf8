# Builds the launcher and the sandbox with the sandbox preset (build/sandbox), for the end-to-end test
# of a build whose hosts are the production ones.   cmake -DSOURCE_DIR=<repo> -P BuildSandboxLauncher.cmake
execute_process(COMMAND ${CMAKE_COMMAND} --preset sandbox WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the sandbox preset failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build --preset sandbox -j 2 --target pellwick-launcher pellwick-sandbox
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the sandbox launcher failed")
endif()
