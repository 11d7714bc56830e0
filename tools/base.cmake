# The tool's code that needs the standard library and libzelvo only: its
# error type and messages, safe output files (base/common, base/output_file),
# the reading and examining of config files for inspection (info/) and
# the rig model's JSON form (rig/).
# The tool and the Python module both link it, so that `zelvo info` and
# zelvo.info() give their answers from the same code; it is built also
# where the rest of the tool is not (no OpenCV, CLI11 or nlohmann-json).
# Included by tools/CMakeLists.txt, and by python/CMakeLists.txt when the
# tool is left out.
set(ZELVO_TOOL_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(zelvo_tool_base STATIC
  ${ZELVO_TOOL_DIR}/base/common.cpp
  ${ZELVO_TOOL_DIR}/base/output_file.cpp
  ${ZELVO_TOOL_DIR}/info/config_check.cpp
  ${ZELVO_TOOL_DIR}/info/config_reader.cpp
  ${ZELVO_TOOL_DIR}/info/info.cpp
  ${ZELVO_TOOL_DIR}/info/rig_check.cpp)
# Position-independent: the Python module links it.
set_target_properties(zelvo_tool_base PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zelvo_tool_base PUBLIC ${ZELVO_TOOL_DIR})
target_link_libraries(zelvo_tool_base PUBLIC zelvo)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(zelvo_tool_base PRIVATE -Wall -Wextra -Wshadow)
endif()
# The rig model's JSON form (rig/), read by `zelvo rig` and Python's
# zelvo.create_rig(), where nlohmann-json (header-only) is installed;
# ZELVO_TOOL_RIG_JSON tells the code that links the library.
find_package(nlohmann_json 3 CONFIG QUIET)
if(nlohmann_json_FOUND)
  target_sources(zelvo_tool_base PRIVATE ${ZELVO_TOOL_DIR}/rig/rig_model_json.cpp)
  target_link_libraries(zelvo_tool_base PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(zelvo_tool_base PUBLIC ZELVO_TOOL_RIG_JSON=1)
endif()
