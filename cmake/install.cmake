# Installation and the Debian package.
#
#   cmake --install build --prefix /usr          (or DESTDIR=... for staging)
#   cd build && cpack -G DEB
#
# Installed: the program and the link checker virazodi-link (built against
# the system's libusb-1.0), the udev rule for the bridge, the man pages, the
# README and the capture format and, when the emulator builds it, the demo
# bitstream. Never the emulator build, the tests or the benchmarks.

include(GNUInstallDirs)

# udev reads /usr/lib/udev/rules.d (packages) and /usr/local/lib/udev/rules.d
# (local installs); it is not a multiarch library folder, so it is not
# derived from CMAKE_INSTALL_LIBDIR.
set(VIRAZODI_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rule is installed, relative to the prefix")

install(TARGETS virazodi virazodi-link RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/scripts/udev/60-virazodi.rules
  DESTINATION ${VIRAZODI_UDEV_RULES_DIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/virazodi.1 ${CMAKE_CURRENT_SOURCE_DIR}/docs/virazodi-link.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/capture.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cmake --install does not build; make sure the image is part of the default
# build so that an install after a plain build finds it.
add_custom_target(virazodi_install_demo ALL DEPENDS demo_image)
install(FILES ${CMAKE_BINARY_DIR}/demo/tebo_4c.bin
  DESTINATION ${CMAKE_INSTALL_DATADIR}/virazodi)

# The Debian package. Its run-time dependencies (libusb-1.0-0, libx11-6, the
# C and C++ libraries) are found by dpkg-shlibdeps from the binary itself.
set(CPACK_PACKAGE_NAME virazodi)
set(CPACK_PACKAGE_VENDOR "virazodi")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Real-time spectrum display and controller for a four-channel FPGA receiver")
set(CPACK_PACKAGE_DESCRIPTION "virazodi configures the FPGA of a four-channel digital receiver attached
through an FTDI FT2232H USB bridge, streams its samples, and shows the
spectra of the four channels live in an X11 window. The arrow and page keys
tune the receiver between 0 and 32 MHz. virazodi-link checks the USB link
without the display: it lists the bridges, counts lost frames and records
the raw stream to a file.")
set(CPACK_PACKAGE_CONTACT "virazodi developers" CACHE STRING
  "Maintainer field of the Debian package")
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
# The rule is to take effect for a bridge that is already plugged in.
configure_file(${CMAKE_CURRENT_LIST_DIR}/postinst.in ${CMAKE_BINARY_DIR}/cpack/postinst COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/cpack/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
