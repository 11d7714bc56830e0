# Cross-compiling for 32-bit Windows (i686) with the MinGW-w64 GCC toolchain:
#
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
#
# Prefers the compilers built for the win32 thread model: the library uses no
# threads, and that model needs no winpthread runtime beside the DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZELVO_MINGW_TRIPLET i686-w64-mingw32 CACHE STRING "Target triplet of the MinGW-w64 toolchain")

foreach(lang_tool C:gcc CXX:g++)
  string(REPLACE ":" ";" pair "${lang_tool}")
  list(GET pair 0 lang)
  list(GET pair 1 tool)
  find_program(ZELVO_MINGW_${lang} NAMES ${ZELVO_MINGW_TRIPLET}-${tool}-win32 ${ZELVO_MINGW_TRIPLET}-${tool})
  if(NOT ZELVO_MINGW_${lang})
    message(FATAL_ERROR "${ZELVO_MINGW_TRIPLET}-${tool} not found (Debian: g++-mingw-w64-i686)")
  endif()
  set(CMAKE_${lang}_COMPILER ${ZELVO_MINGW_${lang}})
endforeach()
find_program(CMAKE_RC_COMPILER NAMES ${ZELVO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZELVO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CMake run built programs (try_run, ctest) through Wine when present.
find_program(ZELVO_WINE NAMES wine)
if(ZELVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELVO_WINE})
endif()
