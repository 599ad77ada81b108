# SPDX-License-Identifier: MIT
# Debian's hardening flags, as dpkg-buildflags gives them to a package build
# with every hardening feature on: _FORTIFY_SOURCE=2, -fstack-protector-strong,
# -Wformat -Werror=format-security, and the linker's relro and now. They apply
# to every target of the tree, tests included, so that the packaged build is
# also the tested one.
find_program(VIRAZODI_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  # Run in the source folder: its -ffile-prefix-map maps that folder to ".".
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${VIRAZODI_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(deb_${kind} ${flags})
endforeach()
add_compile_options(${deb_CPPFLAGS} ${deb_CXXFLAGS})
add_link_options(${deb_LDFLAGS})
message(STATUS "Debian hardening: ${deb_CPPFLAGS} ${deb_CXXFLAGS} ${deb_LDFLAGS}")
