# Installs the library and its header into a scratch prefix and the Python
# package, with pip, into a fresh virtual environment of Debian's own
# Python (its setuptools and wheel, pytest from its site; nothing fetched).
# pip builds a package in its own directory, so the package is built from a
# copy in the build tree (beside the top CMakeLists.txt, its version's one
# source), which keeps the checkout clean.
set(python /usr/bin/python3)
set(copy ${WORK_DIR}/source)
file(REMOVE_RECURSE ${WORK_DIR}/prefix ${WORK_DIR}/venv ${copy})

function(check)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

check(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
file(COPY ${SOURCE_DIR}/python DESTINATION ${copy}
  PATTERN build EXCLUDE PATTERN *.egg-info EXCLUDE PATTERN __pycache__ EXCLUDE)
file(COPY ${SOURCE_DIR}/CMakeLists.txt DESTINATION ${copy})
check(${python} -m venv --system-site-packages ${WORK_DIR}/venv)
check(${WORK_DIR}/venv/bin/python -m pip install --no-build-isolation --no-index --no-cache-dir
  --disable-pip-version-check --quiet ${copy}/python)
message(STATUS "qvnml installed in ${WORK_DIR}/venv")
