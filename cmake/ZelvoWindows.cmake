# Windows settings of the library targets, included at the end of
# src/CMakeLists.txt. Nothing here applies to other platforms.
#
# zelvo.dll is loaded by hosts built with other compilers and runtimes, so:
#   - it exports exactly the functions listed in src/zelvo.def, under their
#     plain cdecl names (no leading underscore, no @n suffix);
#   - the GCC and C++ runtimes are linked in statically, so the DLL imports
#     only system DLLs (KERNEL32.dll, msvcrt.dll) and ships alone;
#   - it is called zelvo.dll with the import library zelvo.lib, the names
#     a Windows host expects (MinGW links the .lib as well as MSVC does).
if(NOT WIN32)
  return()
endif()

set_target_properties(zelvo PROPERTIES
  PREFIX "" OUTPUT_NAME zelvo
  IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
target_sources(zelvo PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src/zelvo.def)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_link_options(zelvo PRIVATE -static -static-libgcc -static-libstdc++)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # 32-bit Windows callers only guarantee 4-byte stack alignment; GCC
    # assumes 16 once SSE is in use. Realigning where needed keeps SSE
    # spills safe when an MSVC-built host calls in.
    foreach(target zelvo zelvo_static)
      target_compile_options(${target} PRIVATE -mstackrealign)
    endforeach()
  endif()
endif()
