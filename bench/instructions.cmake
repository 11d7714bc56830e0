# The instruction-count driver (bench/instructions_main.cpp): the benchmark
# rig composed with one named kernel set, with no Google Benchmark, so that
# it can be cross-built for processors this machine only emulates
# (scripts/arm_instructions.sh turns ZELVO_BUILD_INSTRUCTIONS on).
add_executable(zelvo_instructions ${CMAKE_CURRENT_LIST_DIR}/instructions_main.cpp ${CMAKE_CURRENT_LIST_DIR}/rig.cpp)
target_link_libraries(zelvo_instructions PRIVATE zelvo_static)
target_include_directories(zelvo_instructions PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR})
