# Runs the example host as a user would: with no file it uses its built-in
# config; given a file, it only reads it. A file that is not a config is
# refused and stays as it was.
#   cmake -DHOST=<zelvo_example_host> -DWORK=<dir> [-DEMULATOR=<program|options>] -P check_example_host.cmake
# EMULATOR runs a cross-built host (its words separated by '|').
string(REPLACE "|" ";" run "${EMULATOR}")
list(APPEND run "${HOST}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/tmp")

execute_process(COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${WORK}/tmp" ${run}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "cropped mode: 24 x 4 frame")
  message(FATAL_ERROR "built-in config: exit ${rc}\n${out}${err}")
endif()
file(GLOB left "${WORK}/tmp/*")
if(left)
  message(FATAL_ERROR "built-in config left ${left}")
endif()

foreach(content "my rig, not a config file\n" "")
  set(user "${WORK}/rig.cfg")
  file(WRITE "${user}" "${content}")
  execute_process(COMMAND ${run} "${user}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "a file that is no config was accepted:\n${out}")
  endif()
  if(NOT EXISTS "${user}")
    message(FATAL_ERROR "the host removed the file it was given")
  endif()
  file(READ "${user}" now)
  if(NOT now STREQUAL content)
    message(FATAL_ERROR "the host changed the file it was given")
  endif()
endforeach()
