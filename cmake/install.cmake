# SPDX-License-Identifier: MIT
# Installation and the Debian package.
#
#   cmake --install build --prefix /usr          (or DESTDIR=... for staging)
#   cd build && cpack -G DEB
#   cmake --workflow --preset deb                (the package as released:
#                                                 hardened, tested, in build-deb/)
#
# Installed: the program and the link checker virazodi-link (built against
# the system's libusb-1.0), the udev rule for the bridge, the demos (the
# emulator builds under a private folder, its image and the virazodi-demo and
# virazodi-link-demo commands that run them, the desktop entry), the man
# pages gzipped, the README with the documents it links to, the Debian
# changelog made from CHANGELOG.md, the copyright file and the AppStream
# metadata. Never a test, a benchmark or a tool of the build.

include(GNUInstallDirs)

# udev reads /usr/lib/udev/rules.d (packages) and /usr/local/lib/udev/rules.d
# (local installs); it is not a multiarch library folder, so it is not
# derived from CMAKE_INSTALL_LIBDIR. Debian 12's packages put their rules in
# /lib/udev/rules.d, which the packaged build sets (an absolute folder).
set(VIRAZODI_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rule is installed, relative to the prefix or absolute")
# Private executables, as Debian keeps them: not on PATH, not multiarch.
set(VIRAZODI_PRIVATE_DIR "lib/virazodi" CACHE STRING
  "Where the emulator build is installed, relative to the prefix")
set(virazodi_data_dir ${CMAKE_INSTALL_DATADIR}/virazodi)

install(TARGETS virazodi virazodi-link RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/scripts/udev/60-virazodi.rules
  DESTINATION ${VIRAZODI_UDEV_RULES_DIR})
# The README as the source tree has it, its links kept working where it is
# installed: the documents and pictures of docs/ and the emulator's README
# beside it under their own folders, the changelog and the licence under the
# names Debian gives them.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/README.md installed_readme)
string(REPLACE "](CHANGELOG.md)" "](changelog.gz)" installed_readme "${installed_readme}")
string(REPLACE "](LICENSE)" "](copyright)" installed_readme "${installed_readme}")
file(WRITE ${PROJECT_BINARY_DIR}/package/README.md "${installed_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
install(FILES ${PROJECT_BINARY_DIR}/package/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The SoapySDR module's page (section 7) as well, which the README links; its
# own package installs it as a man page.
file(GLOB installed_docs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.png
  ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.7)
install(FILES ${installed_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/emu/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/emu)

# The demos: virazodi-demo and virazodi-link-demo find the emulator builds
# and the image relative to their own place, so one script serves every
# prefix (cpack's /usr as well as the one cmake --install is given).
add_custom_target(virazodi_install_demo ALL DEPENDS demo_image)
install(TARGETS virazodi-emu virazodi-link-emu RUNTIME DESTINATION ${VIRAZODI_PRIVATE_DIR})
install(FILES ${PROJECT_BINARY_DIR}/demo/tebo_4c.bin DESTINATION ${virazodi_data_dir})
file(RELATIVE_PATH demo_program_dir /p/${CMAKE_INSTALL_BINDIR} /p/${VIRAZODI_PRIVATE_DIR})
file(RELATIVE_PATH demo_data_dir /p/${CMAKE_INSTALL_BINDIR} /p/${virazodi_data_dir})
foreach(demo_program virazodi virazodi-link)
  set(demo_name ${demo_program}-demo)
  if(demo_program STREQUAL virazodi)
    set(demo_summary "The virazodi spectrum display, fed by an emulated receiver.")
    set(demo_file_options "file_options=")
  else()
    set(demo_summary "The virazodi-link check of the USB link, on an emulated receiver.")
    set(demo_file_options "file_options='-w --write --sigmf --convert'")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/virazodi-demo.in ${PROJECT_BINARY_DIR}/package/${demo_name} @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/package/${demo_name} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# A stripped install (cpack strips) also loses GCC's ident in .comment, as
# Debian's dh_strip does; CPack's strip keeps it.
set(strip_bins ${CMAKE_INSTALL_BINDIR}/virazodi ${CMAKE_INSTALL_BINDIR}/virazodi-link
  ${VIRAZODI_PRIVATE_DIR}/virazodi-emu ${VIRAZODI_PRIVATE_DIR}/virazodi-link-emu)
set(strip_comment [[
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(bin @strip_bins@)
      execute_process(COMMAND "@CMAKE_OBJCOPY@" --remove-section=.comment
                              "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${bin}"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
]])
string(CONFIGURE "${strip_comment}" strip_comment @ONLY)
install(CODE "${strip_comment}")

# Man pages and the changelog, compressed as Debian wants them (-n: no name
# and no time stamp, so the same page gives the same bytes).
find_program(VIRAZODI_GZIP gzip REQUIRED)
set(package_docs "")
foreach(page virazodi.1 virazodi-demo.1 virazodi-link.1)
  set(out ${PROJECT_BINARY_DIR}/package/${page})
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/docs/${page} ${out}
    COMMAND ${VIRAZODI_GZIP} -9nf ${out}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/${page}
    VERBATIM)
  list(APPEND package_docs ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
set(changelog ${PROJECT_BINARY_DIR}/package/changelog)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md -DOUT=${changelog}
          -DPACKAGE=virazodi -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${VIRAZODI_MAINTAINER}
          -P ${CMAKE_CURRENT_LIST_DIR}/changelog.cmake
  COMMAND ${VIRAZODI_GZIP} -9nf ${changelog}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/changelog.cmake
  VERBATIM)
list(APPEND package_docs ${changelog}.gz)
# One page tells of both demos: the link's demo has it under its own name too.
file(CREATE_LINK virazodi-demo.1.gz ${PROJECT_BINARY_DIR}/package/virazodi-link-demo.1.gz SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/package/virazodi-link-demo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
add_custom_target(virazodi_package_docs ALL DEPENDS ${package_docs})
install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The bridge the rule opens to the user, announced as AppStream metadata,
# with a release for every heading "## VERSION (YYYY-MM-DD)" of CHANGELOG.md,
# newest first as the file has them; the demo's desktop entry beside it.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md release_headings REGEX "^## [^ ]+ \\([0-9-]+\\)$")
set(VIRAZODI_RELEASES "")
foreach(heading ${release_headings})
  string(REGEX REPLACE "^## ([^ ]+) \\(([0-9-]+)\\)$" "    <release version=\"\\1\" date=\"\\2\"/>\n"
         release "${heading}")
  string(APPEND VIRAZODI_RELEASES "${release}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/virazodi.metainfo.xml
  ${PROJECT_BINARY_DIR}/package/org.example.virazodi.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/org.example.virazodi.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/virazodi-demo.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications RENAME org.example.virazodi.demo.desktop)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_BINARY_DIR}/package/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Its run-time dependencies (libusb-1.0-0, libx11-6,
# libssl3 for virazodi-link's SHA-512, the C and C++ libraries) are found by
# dpkg-shlibdeps from the binaries.
set(CPACK_PACKAGE_NAME virazodi)
set(CPACK_PACKAGE_VENDOR "virazodi developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Real-time spectrum display and controller for a four-channel FPGA receiver")
set(CPACK_PACKAGE_DESCRIPTION "virazodi configures the FPGA of a four-channel digital receiver attached
through an FTDI FT2232H USB bridge, streams its samples, and shows the
spectra of the four channels live in an X11 window. The arrow and page keys
tune the receiver between 0 and 32 MHz.
.
virazodi-demo runs the same display against an emulated receiver, for a
machine without the hardware. virazodi-link checks the USB link without the
display: it lists the bridges, counts lost frames and records the raw stream
to a file.")
set(CPACK_PACKAGE_CONTACT ${VIRAZODI_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VIRAZODI_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The architecture of the target, which CPack would otherwise take from the
# build machine's dpkg (an amd64 label on a cross build for aarch64).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The rule is to take effect for a bridge that is already plugged in, and to
# be forgotten once removed.
configure_file(${CMAKE_CURRENT_LIST_DIR}/postinst.in ${PROJECT_BINARY_DIR}/cpack/postinst COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/postrm.in ${PROJECT_BINARY_DIR}/cpack/postrm COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/cpack/postinst ${PROJECT_BINARY_DIR}/cpack/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The program's files only: the SoapySDR module (component soapy) has a
# package of its own (soapy/package.cmake).
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};virazodi;Unspecified;/")
include(CPack)

# The SoapySDR module's own package.
if(VIRAZODI_SOAPY)
  include(${PROJECT_SOURCE_DIR}/soapy/package.cmake)
endif()
