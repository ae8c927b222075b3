# Runs an example program on the virtual GPU and compares what it prints
# with the expected text.
execute_process(COMMAND ${RUNNER} run -- ${PROGRAM}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ ${EXPECTED} expected)
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} printed (status ${rc}):\n${out}${err}\nexpected:\n${expected}")
endif()
