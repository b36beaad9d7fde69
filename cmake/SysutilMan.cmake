# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Manual pages.
#
# sysutil_man_pages(SOURCE_DIR <dir> STAGE <dir> SOURCE <text>)
#   Stages every page of SOURCE_DIR (<name>.<section>) as it installs: into
#   STAGE/man<section>/, with @MAN_SOURCE@ in its .TH line replaced by
#   SOURCE (the package and version, e.g. "sysutil 1.0.0"), and, for each
#   further entry of its NAME section, a link page <entry>.<section> that
#   holds ".so man<section>/<page>", so that "man <function>" finds the page
#   of its family. Installs the staged tree under CMAKE_INSTALL_MANDIR.
#   tests/man checks the staged pages.
function(sysutil_man_pages)
  cmake_parse_arguments(M "" "SOURCE_DIR;STAGE;SOURCE" "" ${ARGN})
  file(GLOB pages CONFIGURE_DEPENDS ${M_SOURCE_DIR}/*.[1-8])
  # Link pages of names that a page no longer lists must not survive.
  file(REMOVE_RECURSE ${M_STAGE})
  set(MAN_SOURCE "${M_SOURCE}")
  foreach(page ${pages})
    get_filename_component(file ${page} NAME)
    string(REGEX REPLACE "^.*\\.([1-8])$" "\\1" section ${file})
    configure_file(${page} ${M_STAGE}/man${section}/${file} @ONLY)
    file(READ ${page} text)
    string(REGEX MATCH "\n\\.SH NAME\n[^.]*" name_section "${text}")
    string(REGEX REPLACE "\n\\.SH NAME\n" "" name_section "${name_section}")
    string(REGEX REPLACE "\\\\-.*$" "" name_section "${name_section}")
    string(REPLACE "\n" " " name_section "${name_section}")
    string(REPLACE "," ";" entries "${name_section}")
    set(first TRUE)
    foreach(entry ${entries})
      string(STRIP "${entry}" entry)
      if(entry STREQUAL "")
        continue()
      endif()
      if(first)
        set(first FALSE)
        continue()
      endif()
      file(WRITE ${M_STAGE}/man${section}/${entry}.${section} ".so man${section}/${file}\n")
    endforeach()
  endforeach()
  install(DIRECTORY ${M_STAGE}/ DESTINATION ${CMAKE_INSTALL_MANDIR})
endfunction()
