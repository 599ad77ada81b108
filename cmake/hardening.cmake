# SPDX-License-Identifier: MIT
# Debian's hardening flags, as dpkg-buildflags gives them to a package build
# with every hardening feature on: _FORTIFY_SOURCE=2, -fstack-protector-strong,
# -Wformat -Werror=format-security, and the linker's relro and now. They apply
# to every target of the tree, tests included, so that the packaged build is
# also the tested one; the cross build for arm64 has them too, so that its
# package is hardened as the amd64 one is.
# A cross build asks for the flags of the target's architecture.
find_program(VIRAZODI_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
set(deb_host_arch "")
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(deb_host_arch DEB_HOST_ARCH=arm64)
endif()
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  # Run in the source folder: its -ffile-prefix-map maps that folder to ".".
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${deb_host_arch}
            ${VIRAZODI_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(deb_${kind} ${flags})
endforeach()
add_compile_options(${deb_CPPFLAGS} ${deb_CXXFLAGS})
add_link_options(${deb_LDFLAGS})
message(STATUS "Debian hardening: ${deb_CPPFLAGS} ${deb_CXXFLAGS} ${deb_LDFLAGS}")
