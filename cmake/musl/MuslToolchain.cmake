# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# The common part of the musl toolchain files (toolchain-musl-*.cmake):
# Debian's gcc for the processor, with musl's headers, start files and C
# library (musl-dev of that architecture) in place of glibc's.
#
# C is compiled and every program and library linked through the gcc
# driver with musl's own specs file (what musl-gcc does). The library's
# C++ is compiled with g++ against the same musl headers: its header-only
# C++ (<atomic>, <array>, <algorithm>, <cstring> ...) comes from Debian's
# libstdc++ headers, which were configured for glibc; the folder
# cmake/musl/c++ put in front of them corrects the few glibc assumptions
# that those headers act on. Nothing links the C++ runtime: the libraries
# link through the C driver (a reference into libstdc++ would be a link
# error). Debian has no libstdc++ for musl, so C++ programs (the
# GoogleTest suite) build only with SYSUTIL_MUSL_CXX_RUNTIME naming one
# that build-cxx-runtime.sh made; its headers are then used instead.
#
# The Linux headers (linux/, asm/, asm-generic/) come from the
# architecture's glibc toolchain, searched after musl's headers.
#
# Set before including: SYSUTIL_MUSL_ARCH (x86_64, mipsel),
# SYSUTIL_GNU_TRIPLE (the gcc's triple), SYSUTIL_KERNEL_HEADERS (where
# linux/ and asm/ are), SYSUTIL_KERNEL_ASM (where asm/ is, if elsewhere).
# -DCMAKE_C_COMPILER / -DCMAKE_CXX_COMPILER pick another gcc of that
# triple (mipsel-linux-gnu-gcc-11, say); -DSYSUTIL_MUSL_CXX_RUNTIME=<folder>
# a C++ runtime for musl (see above).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SYSUTIL_MUSL_ARCH})
set(SYSUTIL_MUSL_TRIPLE ${SYSUTIL_MUSL_ARCH}-linux-musl)
set(SYSUTIL_MUSL_LIBDIR /usr/lib/${SYSUTIL_MUSL_TRIPLE})
set(SYSUTIL_MUSL_INCLUDE /usr/include/${SYSUTIL_MUSL_TRIPLE})
set(SYSUTIL_MUSL_SPECS ${SYSUTIL_MUSL_LIBDIR}/musl-gcc.specs)
if(NOT EXISTS ${SYSUTIL_MUSL_SPECS} OR NOT EXISTS ${SYSUTIL_MUSL_INCLUDE}/stdio.h)
  message(FATAL_ERROR "musl for ${SYSUTIL_MUSL_ARCH} is not installed (${SYSUTIL_MUSL_SPECS}): "
                      "apt-get install musl-dev:${SYSUTIL_MUSL_DEB_ARCH}")
endif()

# The compilers are wrappers, made in the build folder, around the gcc of
# the triple: they add musl's set-up to every call, so that flags a caller
# gives (CMAKE_C_FLAGS, say) cannot drop it. A try_compile reads this file
# again with the wrappers as its compilers, and keeps them.
set(SYSUTIL_MUSL_WRAPPERS ${CMAKE_BINARY_DIR}/musl-compilers)
if(CMAKE_C_COMPILER MATCHES "/musl-compilers/cc$")
  get_filename_component(wrappers "${CMAKE_C_COMPILER}" DIRECTORY)
  include(${wrappers}/settings.cmake)
else()
  set(real_cc ${CMAKE_C_COMPILER})
  set(real_cxx ${CMAKE_CXX_COMPILER})
  if(NOT real_cc)
    set(real_cc ${SYSUTIL_GNU_TRIPLE}-gcc)
  endif()
  if(NOT real_cxx)
    set(real_cxx ${SYSUTIL_GNU_TRIPLE}-g++)
  endif()

  # The Linux headers, in a folder of their own so that nothing else of
  # the glibc toolchain's include folder is found.
  set(uapi ${SYSUTIL_MUSL_WRAPPERS}/linux-headers)
  foreach(sub linux asm-generic)
    if(NOT EXISTS ${uapi}/${sub})
      file(MAKE_DIRECTORY ${uapi})
      file(CREATE_LINK ${SYSUTIL_KERNEL_HEADERS}/${sub} ${uapi}/${sub} SYMBOLIC)
    endif()
  endforeach()
  if(NOT EXISTS ${uapi}/asm)
    file(CREATE_LINK ${SYSUTIL_KERNEL_ASM}/asm ${uapi}/asm SYMBOLIC)
  endif()

  # C++: the libstdc++ headers, then musl's headers and the compiler's
  # built-in ones, in that order (libstdc++'s <cstdlib> and the like
  # include the C library's header after their own).
  execute_process(COMMAND ${real_cxx} -xc++ -E -v -
                  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE cxx_search
                  RESULT_VARIABLE cxx_rc)
  execute_process(COMMAND ${real_cxx} -print-file-name=include
                  OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${real_cxx} -print-file-name=libgcc_eh.a
                  OUTPUT_VARIABLE gcc_eh OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Test programs may use 64-bit atomics, which are calls on 32-bit MIPS
  # (libatomic needs nothing of the C library but its mutexes).
  execute_process(COMMAND ${real_cxx} -print-file-name=libatomic.a
                  OUTPUT_VARIABLE gcc_atomic OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT cxx_rc EQUAL 0 OR NOT IS_DIRECTORY "${gcc_include}")
    message(FATAL_ERROR "cannot ask ${real_cxx} for its include folders")
  endif()
  if(SYSUTIL_MUSL_CXX_RUNTIME)
    # A C++ runtime built for musl (build-cxx-runtime.sh) and its headers.
    file(GLOB cxx_runtime_include LIST_DIRECTORIES true "${SYSUTIL_MUSL_CXX_RUNTIME}/include/c++/*")
    if(NOT cxx_runtime_include OR NOT EXISTS "${SYSUTIL_MUSL_CXX_RUNTIME}/lib/libstdc++.a")
      message(FATAL_ERROR "SYSUTIL_MUSL_CXX_RUNTIME=${SYSUTIL_MUSL_CXX_RUNTIME} holds no C++ runtime")
    endif()
    set(cxx_include "-nostdinc -isystem ${cxx_runtime_include} -isystem ${cxx_runtime_include}/${SYSUTIL_MUSL_TRIPLE}")
    set(cxx_runtime_libs "${SYSUTIL_MUSL_CXX_RUNTIME}/lib/libstdc++.a ${gcc_atomic} ${SYSUTIL_MUSL_CXX_RUNTIME}/lib/dl_find_object.o ${gcc_eh}")
  else()
    set(cxx_include "-nostdinc -isystem ${CMAKE_CURRENT_LIST_DIR}/c++")
    string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)End of search list.*" "\\1"
           cxx_search "${cxx_search}")
    string(REPLACE "\n" ";" cxx_search "${cxx_search}")
    foreach(dir ${cxx_search})
      string(STRIP "${dir}" dir)
      if(dir MATCHES "/c\\+\\+/[0-9]+" AND NOT dir MATCHES "/backward$")
        string(APPEND cxx_include " -isystem ${dir}")
      endif()
    endforeach()
    set(cxx_runtime_libs "")
  endif()
  string(APPEND cxx_include " -isystem ${SYSUTIL_MUSL_INCLUDE} -isystem ${gcc_include} -idirafter ${uapi}")

  file(MAKE_DIRECTORY ${SYSUTIL_MUSL_WRAPPERS})
  # C: musl's specs (headers, start files, loader, libc) at compile and link.
  file(CONFIGURE OUTPUT ${SYSUTIL_MUSL_WRAPPERS}/cc CONTENT
       "#!/bin/sh\nexec ${real_cc} -specs=${SYSUTIL_MUSL_SPECS} -idirafter ${uapi} \"$@\"\n")
  file(CONFIGURE OUTPUT ${SYSUTIL_MUSL_WRAPPERS}/c++ CONTENT
       "#!/bin/sh\nexec ${real_cxx} ${cxx_include} \"$@\"\n")
  file(CHMOD ${SYSUTIL_MUSL_WRAPPERS}/cc ${SYSUTIL_MUSL_WRAPPERS}/c++
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(CONFIGURE OUTPUT ${SYSUTIL_MUSL_WRAPPERS}/settings.cmake CONTENT
       "set(cxx_runtime_libs \"${cxx_runtime_libs}\")\n")
  set(CMAKE_C_COMPILER ${SYSUTIL_MUSL_WRAPPERS}/cc)
  set(CMAKE_CXX_COMPILER ${SYSUTIL_MUSL_WRAPPERS}/c++)
endif()
if(cxx_runtime_libs)
  # C++ programs link through the C wrapper, with the runtime; musl's
  # specs leave out --eh-frame-hdr, by which the unwinder finds the tables.
  set(CMAKE_CXX_LINK_EXECUTABLE
      "<CMAKE_C_COMPILER> -Wl,--eh-frame-hdr <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${cxx_runtime_libs}")
  set(CMAKE_CXX_CREATE_SHARED_LIBRARY
      "<CMAKE_C_COMPILER> -Wl,--eh-frame-hdr <CMAKE_SHARED_LIBRARY_CXX_FLAGS> <LANGUAGE_COMPILE_FLAGS> <LINK_FLAGS> <CMAKE_SHARED_LIBRARY_CREATE_CXX_FLAGS> <SONAME_FLAG><TARGET_SONAME> -o <TARGET> <OBJECTS> <LINK_LIBRARIES> ${cxx_runtime_libs}")
endif()
set(CMAKE_AR ${SYSUTIL_GNU_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${SYSUTIL_GNU_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${SYSUTIL_GNU_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${SYSUTIL_GNU_TRIPLE}-objcopy CACHE FILEPATH "")
find_program(SYSUTIL_READELF NAMES ${SYSUTIL_GNU_TRIPLE}-readelf readelf REQUIRED)

# Checks compile without linking: a C++ test program would need the C++
# runtime, which musl has none of here.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH ${SYSUTIL_MUSL_LIBDIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(SYSUTIL_SANITIZE)
  message(FATAL_ERROR "SYSUTIL_SANITIZE=${SYSUTIL_SANITIZE}: there are no sanitizer runtimes for musl")
endif()
