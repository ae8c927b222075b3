# Steps of the test scripts that CTest runs with cmake -P.

# Runs a command; a failure ends the script with its status and output.
function(check)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

# Runs a command on the virtual GPU (the runner RUNNER); the script ends
# unless it succeeds and prints exactly the text of the file `expected_file`.
function(expect_output expected_file)
  execute_process(COMMAND ${RUNNER} run -- ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${expected_file} expected)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "${ARGN} printed (status ${rc}):\n${out}${err}\nexpected:\n${expected}")
  endif()
endfunction()
