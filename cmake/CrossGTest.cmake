# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# GoogleTest and GoogleMock for the target, built from Debian's sources:
# the host's prebuilt copies are x86_64. Provides the GTest::gtest,
# GTest::gtest_main, GTest::gmock and GTest::gmock_main targets that the
# host build takes from find_package(GTest).
set(SYSUTIL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources built for cross builds")
if(NOT EXISTS ${SYSUTIL_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${SYSUTIL_GTEST_SOURCE_DIR} "
                      "(Debian package googletest)")
endif()

set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# Static archives: the test programs then need no extra libraries on the
# emulator's library path.
set(BUILD_SHARED_LIBS_saved ${BUILD_SHARED_LIBS})
set(BUILD_SHARED_LIBS OFF)
add_subdirectory(${SYSUTIL_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(BUILD_SHARED_LIBS ${BUILD_SHARED_LIBS_saved})

foreach(t gtest gtest_main gmock gmock_main)
  # Third-party code keeps its own warning set; the project's -Werror is for
  # the project's code.
  set_property(TARGET ${t} PROPERTY COMPILE_OPTIONS "")
  # Its headers count as system headers in the tests, as the host's
  # installed copies in /usr/include do.
  get_target_property(dirs ${t} INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    set_property(TARGET ${t} PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
  endif()
endforeach()
