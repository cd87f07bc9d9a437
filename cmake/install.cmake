# Install rules: the driver with the platform and trace libraries it loads,
# the host header (and one naming the installed driver), the kelwav tool and
# its manual page, a CMake package (find_package(DUVUREVI)) and a pkg-config
# file (duvurevi.pc).
include(CMakePackageConfigHelpers)

set(DUVUREVI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/DUVUREVI)

# DUVUREVI.so finds the two libraries beside it through its $ORIGIN run path.
install(TARGETS DUVUREVI KELPLAT VAZURIV
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/ffd.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# ffd_installed.h beside it names the installed driver (examples/host.c
# loads it by default); written at install time, when the prefix is known.
configure_file(${CMAKE_CURRENT_LIST_DIR}/ffd_installed.cmake.in ${PROJECT_BINARY_DIR}/ffd_installed.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/ffd_installed.cmake)
if(TARGET kelwav)
  install(TARGETS kelwav RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/kelwav/kelwav.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/DUVUREVIConfig.cmake.in
  ${PROJECT_BINARY_DIR}/DUVUREVIConfig.cmake
  INSTALL_DESTINATION ${DUVUREVI_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/DUVUREVIConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/DUVUREVIConfig.cmake
  ${PROJECT_BINARY_DIR}/DUVUREVIConfigVersion.cmake
  DESTINATION ${DUVUREVI_CMAKE_DIR})

# The pkg-config file finds its prefix from its own place, so the package
# works wherever `cmake --install --prefix` puts it.
file(RELATIVE_PATH DUVUREVI_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" DUVUREVI_PC_TO_PREFIX "${DUVUREVI_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/duvurevi.pc.in ${PROJECT_BINARY_DIR}/duvurevi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/duvurevi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
