# SPDX-License-Identifier: MIT
# The module's own Debian package, soapysdr0.8-module-virazodi, as Debian
# names SoapySDR's modules: the module (component soapy of the install), its
# man page, copyright file and changelog. CPack makes one package per configuration
# file; this one is written beside the program's (included by
# cmake/install.cmake, after the maintainer and the other package settings):
#
#   cpack -G DEB --config build/soapy/CPackConfig.cmake
set(soapy_binary_dir ${PROJECT_BINARY_DIR}/soapy)
set(soapy_package soapysdr${VIRAZODI_SOAPY_ABI}-module-virazodi)
set(soapy_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${soapy_package})
set(soapy_changelog ${soapy_binary_dir}/package/changelog)
add_custom_command(OUTPUT ${soapy_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUT=${soapy_changelog}
          -DPACKAGE=${soapy_package} -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${VIRAZODI_MAINTAINER}
          -P ${PROJECT_SOURCE_DIR}/cmake/changelog.cmake
  COMMAND gzip -9nf ${soapy_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/changelog.cmake
  VERBATIM)
# The module's man page (the device arguments, what a lost frame looks like).
set(soapy_man ${soapy_binary_dir}/package/virazodi-soapy.7)
add_custom_command(OUTPUT ${soapy_man}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/virazodi-soapy.7 ${soapy_man}
  COMMAND gzip -9nf ${soapy_man}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/virazodi-soapy.7
  VERBATIM)
install(FILES ${soapy_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT soapy)
add_custom_target(virazodi_soapy_package_docs ALL DEPENDS ${soapy_changelog}.gz ${soapy_man}.gz)
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright ${soapy_binary_dir}/package/copyright @ONLY)
install(FILES ${soapy_changelog}.gz ${soapy_binary_dir}/package/copyright
  DESTINATION ${soapy_doc_dir} COMPONENT soapy)
# Stripped as the program's package is, .comment included.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VIRAZODI_SOAPY_MODULE_DIR}/libvirazodiSupport.so\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT soapy)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(soapy_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(soapy_arch amd64)
else()
  set(soapy_arch "")
endif()
file(WRITE ${soapy_binary_dir}/CPackConfig.cmake "# Written by soapy/package.cmake
set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS \"${PROJECT_BINARY_DIR};virazodi;soapy;/\")
set(CPACK_PACKAGE_NAME ${soapy_package})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR \"virazodi developers\")
set(CPACK_PACKAGE_CONTACT \"${VIRAZODI_MAINTAINER}\")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER \"${VIRAZODI_MAINTAINER}\")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY \"SoapySDR module for the virazodi four-channel receiver\")
set(CPACK_PACKAGE_DESCRIPTION \"The SoapySDR module driver=virazodi makes the four-channel FPGA receiver
behind an FTDI FT2232H bridge usable from every SoapySDR program:
SoapySDRUtil, GNU Radio, gr-osmosdr programs such as gqrx, and SoapyRemote.
It streams the four channels in CS16, CF32, CS8 or CF64 with the time of
each sample, reports lost frames as overflows and tunes the receiver from 0
to 32 MHz.\")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE \"${soapy_arch}\")
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS virazodi)
# As Debian's SoapySDR modules: what SoapySDR's packages ask for.
set(CPACK_DEBIAN_PACKAGE_PROVIDES soapysdr${VIRAZODI_SOAPY_ABI}-module)
set(CPACK_PACKAGE_FILE_NAME ${soapy_package}-${PROJECT_VERSION}-Linux)
set(CPACK_PACKAGE_INSTALL_DIRECTORY \"${soapy_package} ${PROJECT_VERSION}\")
set(CPACK_SYSTEM_NAME Linux)
set(CPACK_TOPLEVEL_TAG Linux)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_OBJCOPY_EXECUTABLE \"${CMAKE_OBJCOPY}\")
set(CPACK_OBJDUMP_EXECUTABLE \"${CMAKE_OBJDUMP}\")
set(CPACK_READELF_EXECUTABLE \"${CMAKE_READELF}\")
set(CPACK_CMAKE_GENERATOR \"${CMAKE_GENERATOR}\")
set(CPACK_OUTPUT_CONFIG_FILE \"${soapy_binary_dir}/CPackConfig.cmake\")
")
