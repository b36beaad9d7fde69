# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# sysutil_install_pc(<template> <name>.pc)
#   Installs a pkg-config file into <libdir>/pkgconfig with the usual
#   plain values, prefix=<the install prefix> and libdir=${prefix}/<libdir>,
#   which a firmware recipe reads and may rewrite. The prefix is the one of
#   the install itself: `cmake --install --prefix <dir>` writes <dir>, and a
#   DESTDIR install (staging, a sysroot) keeps the configured prefix, which
#   pkg-config's PKG_CONFIG_SYSROOT_DIR then puts under the staging root.
#   The template uses @SYSUTIL_PC_PREFIX@, @SYSUTIL_PC_LIBDIR@ and
#   @SYSUTIL_PC_INCLUDEDIR@ and any other variable known at configure time.
function(sysutil_install_pc template name)
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(SYSUTIL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(SYSUTIL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  # Kept for the install step, which puts in its own prefix.
  set(SYSUTIL_PC_PREFIX "@SYSUTIL_PC_PREFIX@")
  set(template_out ${PROJECT_BINARY_DIR}/pkgconfig/${name}.in)
  configure_file(${template} ${template_out} @ONLY)
  # Written straight into the install's own folder, so that installs to
  # other prefixes at the same time never share a file.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(dest "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  else()
    set(dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  endif()
  install(CODE "
    set(SYSUTIL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(pc \"\$ENV{DESTDIR}${dest}/${name}\")
    message(STATUS \"Installing: \${pc}\")
    configure_file(\"${template_out}\" \"\${pc}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
  ")
endfunction()
