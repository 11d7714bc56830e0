# Cross-compiling for 64-bit ARM Linux (aarch64) with Debian's cross GCC
# (g++-aarch64-linux-gnu):
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# With qemu-user-static present, CMake and ctest run the built programs
# through it (test discovery and the tests themselves), against the cross
# toolchain's own C and C++ runtime.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZELVO_AARCH64_TRIPLET aarch64-linux-gnu CACHE STRING "Target triplet of the aarch64 cross toolchain")

foreach(lang_tool C:gcc CXX:g++)
  string(REPLACE ":" ";" pair "${lang_tool}")
  list(GET pair 0 lang)
  list(GET pair 1 tool)
  find_program(ZELVO_AARCH64_${lang} NAMES ${ZELVO_AARCH64_TRIPLET}-${tool}-12 ${ZELVO_AARCH64_TRIPLET}-${tool})
  if(NOT ZELVO_AARCH64_${lang})
    message(FATAL_ERROR "${ZELVO_AARCH64_TRIPLET}-${tool} not found (Debian: g++-aarch64-linux-gnu)")
  endif()
  set(CMAKE_${lang}_COMPILER ${ZELVO_AARCH64_${lang}})
endforeach()

set(ZELVO_AARCH64_SYSROOT /usr/${ZELVO_AARCH64_TRIPLET} CACHE PATH "Root of the target's libraries")
# Libraries built for the target (GoogleTest, say) may sit in a prefix of
# their own, passed in CMAKE_PREFIX_PATH; it is searched like the sysroot.
set(CMAKE_FIND_ROOT_PATH ${ZELVO_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ZELVO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ZELVO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELVO_QEMU_AARCH64} -L ${ZELVO_AARCH64_SYSROOT})
endif()
