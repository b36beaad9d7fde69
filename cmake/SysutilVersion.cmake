# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# sysutil_header_version(<header> <PREFIX> <out-var>)
#   Sets <out-var> to "major.minor.patch" from the <PREFIX>_VERSION_MAJOR,
#   _MINOR and _PATCH definitions of an installed version header, so that
#   the header is the one place a version is written. Usable before
#   project().
function(sysutil_header_version header prefix out)
  file(STRINGS ${header} lines REGEX "^#define ${prefix}_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
  set(parts)
  foreach(part MAJOR MINOR PATCH)
    set(value "")
    foreach(line ${lines})
      if(line MATCHES "^#define ${prefix}_VERSION_${part} +([0-9]+)$")
        set(value ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(value STREQUAL "")
      message(FATAL_ERROR "${header} defines no ${prefix}_VERSION_${part}")
    endif()
    list(APPEND parts ${value})
  endforeach()
  list(JOIN parts . version)
  set(${out} ${version} PARENT_SCOPE)
endfunction()
