# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# sysutil_install_library(<name> VERSION <version> HEADERS <files...>)
#   Installs the shared library target <name> as a package of the same
#   name: the library into <libdir> (a DLL into <bindir>) in the export set
#   <name>Targets; HEADERS into <includedir>/<name>; the pkg-config file
#   <name>.pc from cmake/<name>.pc.in (see sysutil_install_pc); and the
#   CMake package in <libdir>/cmake/<name>: <name>Targets.cmake (targets
#   <name>::...), <name>Config.cmake from cmake/<name>Config.cmake.in and
#   <name>ConfigVersion.cmake, which takes any VERSION of the same major
#   version.
include(CMakePackageConfigHelpers)

function(sysutil_install_library name)
  cmake_parse_arguments(L "" "VERSION" "HEADERS" ${ARGN})
  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  install(TARGETS ${name} EXPORT ${name}Targets
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${L_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name})
  sysutil_install_pc(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${name}.pc)
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${package_dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/${name}Config.cmake.in
      ${PROJECT_BINARY_DIR}/${name}Config.cmake
      INSTALL_DESTINATION ${package_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake
      VERSION ${L_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${name}Config.cmake
      ${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake
      DESTINATION ${package_dir})
endfunction()
