# Vector row kernels of composition, added to every library variant by
# src/CMakeLists.txt through ZELVO_KERNEL_SOURCES.
#
# They live in compose/x86/ and compose/arm/, outside the compose/*.cpp
# glob: the x86 sets are built for x86 (64-bit, and the 32-bit Windows DLL),
# the NEON set for 64-bit ARM (NEON is in its baseline, no flag needed);
# everywhere else the portable C++ kernels of compose/ are the fastest set.
#
# No file gets -mavx2: the AVX2 functions carry target attributes instead.
# A file compiled with -mavx2 may emit inline functions of shared headers
# (or of the standard library) with AVX2 instructions, and the linker may
# keep that copy for every caller, which would then fault on CPUs without
# AVX2. SSE2 is part of the x86-64 baseline; the 32-bit build already
# passes -msse2 to the whole library (cmake/ZelvoFlags.cmake), and the SSE2
# file asks for it again so that it never depends on that.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86|X86)$"
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(ZELVO_KERNEL_SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/x86/rows_sse2.cpp
      ${CMAKE_CURRENT_LIST_DIR}/x86/rows_avx2.cpp
      ${CMAKE_CURRENT_LIST_DIR}/x86/enhance_x86.cpp
      ${CMAKE_CURRENT_LIST_DIR}/x86/wide_x86.cpp)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/x86/rows_sse2.cpp ${CMAKE_CURRENT_LIST_DIR}/x86/enhance_x86.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/x86/wide_x86.cpp PROPERTIES COMPILE_OPTIONS "-msse2")
  endif()
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(ZELVO_KERNEL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/arm/rows_neon.cpp ${CMAKE_CURRENT_LIST_DIR}/arm/enhance_neon.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/arm/wide_neon.cpp)
endif()
