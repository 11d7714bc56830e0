# install: the shared and static library, the header, a CMake package
# (find_package(zelvo) gives zelvo::zelvo and zelvo::zelvo_static) and a
# pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS zelvo zelvo_static EXPORT zelvoTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zelvo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZELVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelvo)
install(EXPORT zelvoTargets NAMESPACE zelvo:: DESTINATION ${ZELVO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelvoConfig.cmake INSTALL_DESTINATION ${ZELVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelvoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelvoConfig.cmake ${PROJECT_BINARY_DIR}/zelvoConfigVersion.cmake
        DESTINATION ${ZELVO_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so the installed tree
# can be moved (or installed with --prefix) and stays usable.
file(RELATIVE_PATH ZELVO_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" ZELVO_PC_TO_PREFIX "${ZELVO_PC_TO_PREFIX}")
# Libs.private: what a static link needs besides libzelvo.a (the C++
# runtime, which a C host's link leaves out).
set(ZELVO_PC_LIBS_PRIVATE "")
foreach(lib ${ZELVO_CXX_RUNTIME_LIBS})
  if(IS_ABSOLUTE "${lib}" OR lib MATCHES "^-")
    string(APPEND ZELVO_PC_LIBS_PRIVATE " ${lib}")
  else()
    string(APPEND ZELVO_PC_LIBS_PRIVATE " -l${lib}")
  endif()
endforeach()
string(STRIP "${ZELVO_PC_LIBS_PRIVATE}" ZELVO_PC_LIBS_PRIVATE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zelvo.pc.in ${PROJECT_BINARY_DIR}/zelvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
