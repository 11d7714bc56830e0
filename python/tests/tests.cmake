# The module's pytest files, each one ctest test run by the interpreter the
# module is built for, against the package assembled in the build tree.
# They compare with the C library called directly through ctypes
# (ZELVO_LIBRARY) and, when the tool is built, with `zelvo info --json`.
#
# In the sanitizer build the module and libzelvo.so carry AddressSanitizer
# while the interpreter does not, so the ASan runtime is preloaded, and the
# C++ runtime with it (ASan looks up the C++ throw it wraps when it starts,
# before the interpreter has loaded libstdc++ for the module): the
# module's stride and band handling is checked for out-of-bounds access
# like the library's own tests. Leak checking is off there (the interpreter
# keeps its objects to the end by design), and the process-memory test is
# skipped (ASan's quarantine holds freed memory on purpose).
set(_zelvo_pytest_env
    "PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR}"
    "PYTHONDONTWRITEBYTECODE=1"
    "ZELVO_LIBRARY=$<TARGET_FILE:zelvo>")
if(TARGET zelvo_cli)
  list(APPEND _zelvo_pytest_env "ZELVO_TOOL=$<TARGET_FILE:zelvo_cli>")
endif()
if(ZELVO_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _zelvo_libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                  OUTPUT_VARIABLE _zelvo_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_zelvo_libasan}" OR NOT EXISTS "${_zelvo_libasan}"
     OR NOT IS_ABSOLUTE "${_zelvo_libstdcxx}" OR NOT EXISTS "${_zelvo_libstdcxx}")
    zelvo_python_skip("the Python tests in the sanitizer build" "no libasan.so and libstdc++.so to preload")
    return()
  endif()
  message(STATUS "zelvo: Python tests preload ${_zelvo_libasan} and ${_zelvo_libstdcxx}")
  list(APPEND _zelvo_pytest_env "LD_PRELOAD=${_zelvo_libasan}:${_zelvo_libstdcxx}" "ZELVO_UNDER_ASAN=1"
       "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()

file(GLOB _zelvo_pytest_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
foreach(file ${_zelvo_pytest_files})
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME python_${name}
           COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider
                   --basetemp=${CMAKE_CURRENT_BINARY_DIR}/pytest-${name} ${file}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(python_${name} PROPERTIES ENVIRONMENT "${_zelvo_pytest_env}")
endforeach()
# The threads test compares timings; it runs alone.
if(TEST python_test_threads)
  set_tests_properties(python_test_threads PROPERTIES RUN_SERIAL ON)
endif()
