# SPDX-License-Identifier: MIT
# Writes the Debian changelog of the package from CHANGELOG.md:
#
#   cmake -DINPUT=CHANGELOG.md -DOUT=changelog -DPACKAGE=virazodi
#         -DVERSION=0.1.0 -DMAINTAINER="Name <address>" -P changelog.cmake
#
# Each "## VERSION (YYYY-MM-DD)" heading becomes an entry, each "- " item of
# its list a "  * " line (continuation lines kept under it), and the entry is
# signed by the maintainer at noon UTC of that date. Fails on a heading or a
# line it cannot place, so that the package never carries a changelog that
# dpkg-parsechangelog or lintian would refuse, and when the newest release is
# not VERSION, the version being packaged.
foreach(var INPUT PACKAGE VERSION MAINTAINER OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "changelog.cmake: ${var} is not set")
  endif()
endforeach()
file(STRINGS ${INPUT} lines)

set(out "")
set(version "")
set(items 0)
macro(close_entry)
  if(NOT version STREQUAL "")
    if(items EQUAL 0)
      message(FATAL_ERROR "${INPUT}: release ${version} lists no change")
    endif()
    execute_process(COMMAND date -u -R -d "${date} 12:00:00"
      OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND out "\n -- ${MAINTAINER}  ${stamp}\n")
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9][0-9A-Za-z.+~-]*) \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$")
    set(heading_version ${CMAKE_MATCH_1})
    set(heading_date ${CMAKE_MATCH_2})
    close_entry()
    if(NOT out STREQUAL "")
      string(APPEND out "\n")
    endif()
    set(version ${heading_version})
    set(date ${heading_date})
    if(out STREQUAL "" AND NOT version STREQUAL VERSION)
      message(FATAL_ERROR "${INPUT}: the newest release is ${version}, the project's version is ${VERSION}")
    endif()
    set(items 0)
    string(APPEND out "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "${INPUT}: not a release heading \"## VERSION (YYYY-MM-DD)\": ${line}")
  elseif(NOT version STREQUAL "" AND line MATCHES "^- (.*)$")
    string(APPEND out "  * ${CMAKE_MATCH_1}\n")
    math(EXPR items "${items} + 1")
  elseif(NOT version STREQUAL "" AND items GREATER 0 AND line MATCHES "^  (.*)$")
    string(APPEND out "    ${CMAKE_MATCH_1}\n")
  elseif(NOT version STREQUAL "" AND NOT line STREQUAL "")
    message(FATAL_ERROR "${INPUT}: a line outside a change item of release ${version}: ${line}")
  endif()
endforeach()
close_entry()
if(version STREQUAL "")
  message(FATAL_ERROR "${INPUT}: no release heading")
endif()
file(WRITE ${OUT} "${out}")
