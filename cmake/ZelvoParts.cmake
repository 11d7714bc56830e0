# The parts of a top-level build beside the library, and what each needs.
#
# The library needs the standard library only. The tool, the tests, the
# benchmarks and the GStreamer element need more (OpenCV, CLI11,
# nlohmann-json, GoogleTest, Google Benchmark, GStreamer); a part whose dependencies are missing is left out, with one
# line at the end of the configure naming it and the Debian packages that
# bring what it lacks, so that `cmake -S . -B build` on a bare machine still
# builds the library and the examples. ZELVO_REQUIRE_ALL=ON makes a missing
# dependency an error instead (the test suite sets it: it must not pass by
# leaving parts out).
#
# Included before the subdirectories: a part left out has its option set to
# OFF for this configure (a normal variable over the cached option, so the
# next configure looks again).

option(ZELVO_REQUIRE_ALL "Stop the configure when a part that is switched on lacks a dependency" OFF)
set(ZELVO_SKIPPED_PARTS "")

# zelvo_check_part(OPTION "what the part is" "Package:debian-package" ...)
# after the find_package() calls of the packages named.
function(zelvo_check_part option what)
  set(names "")
  set(debs "")
  foreach(entry ${ARGN})
    string(REPLACE ":" ";" pair "${entry}")
    list(GET pair 0 package)
    list(GET pair 1 deb)
    if(NOT ${package}_FOUND)
      list(APPEND names ${package})
      list(APPEND debs ${deb})
    endif()
  endforeach()
  if(NOT names)
    return()
  endif()
  list(JOIN names ", " names)
  list(JOIN debs " " debs)
  set(line "zelvo: skipping ${what} (${option}): ${names} not found (Debian: apt-get install ${debs})")
  if(ZELVO_REQUIRE_ALL)
    message(FATAL_ERROR "${line} (ZELVO_REQUIRE_ALL is on)")
  endif()
  set(${option} OFF PARENT_SCOPE)
  set(ZELVO_SKIPPED_PARTS ${ZELVO_SKIPPED_PARTS} "${line}" PARENT_SCOPE)
endfunction()

if(ZELVO_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  find_package(OpenCV 4 QUIET COMPONENTS core imgproc imgcodecs videoio features2d calib3d)
  find_package(CLI11 CONFIG QUIET)
  find_package(nlohmann_json 3 CONFIG QUIET)
  zelvo_check_part(ZELVO_BUILD_TOOLS "the zelvo tool" "OpenCV:libopencv-dev" "CLI11:libcli11-dev"
                   "nlohmann_json:nlohmann-json3-dev")
endif()
# The rig calibration's bundle adjustment (`zelvo calibrate --rig`).
if(ZELVO_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  find_package(Ceres QUIET)
  zelvo_check_part(ZELVO_BUILD_TOOLS "the zelvo tool" "Ceres:libceres-dev")
endif()
if(ZELVO_BUILD_TESTS)
  find_package(GTest QUIET)
  zelvo_check_part(ZELVO_BUILD_TESTS "the tests" "GTest:libgtest-dev")
endif()
if(ZELVO_BUILD_BENCH AND EXISTS ${PROJECT_SOURCE_DIR}/bench/CMakeLists.txt)
  find_package(benchmark QUIET)
  zelvo_check_part(ZELVO_BUILD_BENCH "the benchmarks" "benchmark:libbenchmark-dev")
endif()
if(ZELVO_BUILD_GST AND EXISTS ${PROJECT_SOURCE_DIR}/gst/CMakeLists.txt)
  # Found by pkg-config: the core, base (aggregator) and video libraries,
  # and app for the element's tests.
  find_package(PkgConfig QUIET)
  set(GStreamer_FOUND FALSE)
  if(PkgConfig_FOUND)
    pkg_check_modules(ZELVO_GST QUIET IMPORTED_TARGET gstreamer-1.0>=1.20 gstreamer-base-1.0>=1.20
                      gstreamer-video-1.0>=1.20 gstreamer-app-1.0>=1.20)
    set(GStreamer_FOUND ${ZELVO_GST_FOUND})
  endif()
  zelvo_check_part(ZELVO_BUILD_GST "the GStreamer element"
                   "GStreamer:libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev")
endif()

# At the end of the top-level CMakeLists.txt: what was left out, last, where
# it is seen.
function(zelvo_report_parts)
  foreach(line ${ZELVO_SKIPPED_PARTS})
    message(NOTICE "${line}")
  endforeach()
  if(ZELVO_SKIPPED_PARTS)
    message(NOTICE "zelvo: the library (shared and static) is built; install the packages above and configure again "
                   "for the parts left out")
  endif()
endfunction()
