# Compiler flags shared by every zelvo target.
#
# Calibration results must not depend on the compiler's freedom to fuse or
# reorder floating-point operations, so contraction is off for the library
# and nothing here enables fast-math or a host-specific -march.

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(ZELVO_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
  set(ZELVO_FP_FLAGS -ffp-contract=off)
  # 32-bit x86: use SSE2 doubles so rounding matches x86-64 exactly.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "i.86|x86|X86|AMD64|x86_64")
    list(APPEND ZELVO_FP_FLAGS -msse2 -mfpmath=sse)
  endif()
endif()

set(ZELVO_SANITIZER_FLAGS "")
if(ZELVO_SANITIZE)
  set(ZELVO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
elseif(ZELVO_TSAN)
  set(ZELVO_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(ZELVO_SANITIZER_FLAGS)
  add_compile_options(${ZELVO_SANITIZER_FLAGS})
  add_link_options(${ZELVO_SANITIZER_FLAGS})
endif()

# The C++ runtime libraries that the library's objects need beyond what a C
# link brings (libstdc++ and libm with GCC): a host written in C links the
# static library with the C compiler, which leaves them out. The static
# target and zelvo.pc's Libs.private name them.
set(ZELVO_CXX_RUNTIME_LIBS ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_COMPILER_LOADED AND ZELVO_CXX_RUNTIME_LIBS)
  list(REMOVE_ITEM ZELVO_CXX_RUNTIME_LIBS ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
