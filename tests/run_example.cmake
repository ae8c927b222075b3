# Runs an example program on the virtual GPU and compares what it prints
# with the expected text.
include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake)
expect_output(${EXPECTED} ${PROGRAM})
