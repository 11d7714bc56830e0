# Reliability suites beside the unit tests. The fault-injection and
# concurrency tests (reliability_*_test.cpp) come in through the glob above;
# this adds the fuzz targets, whose corpus replays as the ctest tests
# fuzz_replay_<target> (and whose libFuzzer builds scripts/fuzz.sh makes).
add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
