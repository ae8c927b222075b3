# Installs the package into a scratch prefix, builds the example against it
# with find_package and with pkg-config, and runs both on the virtual GPU.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake)

check(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE installed_library ${prefix}/lib_qvnsmi.so)
if(NOT installed_library)
  message(FATAL_ERROR "lib_qvnsmi.so was not installed")
endif()
get_filename_component(libdir ${installed_library} DIRECTORY)

# find_package
# A sanitized library needs a sanitized caller.
check(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/cmake -DCMAKE_PREFIX_PATH=${prefix}
  "-DCMAKE_C_FLAGS=${CALLER_FLAGS}")
check(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)

# pkg-config
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
  pkg-config --cflags --libs qvnsmi
  RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know qvnsmi")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
check(cc ${CALLER_FLAGS} ${SOURCE_DIR}/examples/list_gpus.c ${flags} -o ${WORK_DIR}/list_gpus_pc)

foreach(program ${WORK_DIR}/cmake/list_gpus ${WORK_DIR}/list_gpus_pc)
  expect_output(${EXPECTED} env LD_LIBRARY_PATH=${libdir} ${program})
endforeach()
message(STATUS "both builds of the example list the GPUs")
