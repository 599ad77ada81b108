# SPDX-License-Identifier: MIT
# The receiver library that other programs build on: the USB layer, the
# stream session, the pure signal computation and the receiver emulator,
# installed with their headers and a CMake package.
#
#   cmake --install build --component dev --prefix PREFIX
#
# then, in the other project:
#
#   find_package(virazodi 0.1 CONFIG REQUIRED)     # CMAKE_PREFIX_PATH=PREFIX
#   target_link_libraries(front_end PRIVATE virazodi::session)
#
# Headers land under PREFIX/include/virazodi/ and are included as in this
# tree ("session/session.h", "usb/contract.h", "dsp/unpack.h"). virazodi::usb
# takes the libusb-1.0 functions from the target the front end names in its
# VZ_LIBUSB property: the system's libusb-1.0 by default, or virazodi::rxemu
# (the emulated receiver). A project that holds this one with add_subdirectory
# links the same names. The component is not part of a plain install (nor of
# the Debian package): only --component dev installs it.

include(CMakePackageConfigHelpers)

# Position-independent code, so that a shared object can hold them: the
# SoapySDR module links these very libraries, and so may another project's.
# The programs link the same code; without semantic interposition the
# compiler optimises calls inside a library as it does for an executable,
# and the linker relaxes the rest.
set_target_properties(vz_shown vz_usb vz_session vz_dsp rxemu PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(vz_shown PRIVATE -fno-semantic-interposition)
target_compile_options(vz_usb PRIVATE -fno-semantic-interposition)
target_compile_options(vz_session PRIVATE -fno-semantic-interposition)
target_compile_options(vz_dsp PRIVATE -fno-semantic-interposition)
target_compile_options(rxemu PRIVATE -fno-semantic-interposition)

set_target_properties(vz_shown PROPERTIES EXPORT_NAME shown)
set_target_properties(vz_usb PROPERTIES EXPORT_NAME usb)
set_target_properties(vz_session PROPERTIES EXPORT_NAME session)
set_target_properties(vz_dsp PROPERTIES EXPORT_NAME dsp)
set_target_properties(rxemu PROPERTIES EXPORT_NAME rxemu)
add_library(virazodi::shown ALIAS vz_shown)
add_library(virazodi::usb ALIAS vz_usb)
add_library(virazodi::session ALIAS vz_session)
add_library(virazodi::dsp ALIAS vz_dsp)
add_library(virazodi::rxemu ALIAS rxemu)

set(virazodi_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/virazodi)
install(TARGETS vz_shown vz_usb vz_session vz_dsp rxemu EXPORT virazodi-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev EXCLUDE_FROM_ALL)

# The headers of the installed libraries, in their folders: not the display
# program's frame path, nor the vector kernels' own.
file(GLOB library_headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/usb/*.h ${PROJECT_SOURCE_DIR}/session/*.h ${PROJECT_SOURCE_DIR}/dsp/*.h)
list(FILTER library_headers EXCLUDE REGEX "^dsp/(frame_path|fft_paths|fft_kernel|level_kernel|fft_[a-z0-9]+_lanes)\\.h$")
foreach(header ${library_headers})
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/virazodi/${header_dir}
    COMPONENT dev EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/emu/rxemu.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/virazodi/emu
  COMPONENT dev EXCLUDE_FROM_ALL)

install(EXPORT virazodi-targets NAMESPACE virazodi:: DESTINATION ${virazodi_package_dir}
  COMPONENT dev EXCLUDE_FROM_ALL)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/virazodi-config.cmake.in
  ${PROJECT_BINARY_DIR}/package/virazodi-config.cmake INSTALL_DESTINATION ${virazodi_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/virazodi-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/virazodi-config.cmake
  ${PROJECT_BINARY_DIR}/package/virazodi-config-version.cmake
  DESTINATION ${virazodi_package_dir} COMPONENT dev EXCLUDE_FROM_ALL)
