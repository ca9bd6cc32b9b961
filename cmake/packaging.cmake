# A Debian package of the tool, its MCU-link library, lds_replay, mcu_link_check and their manual
# pages:
#   cpack --config <build>/CPackConfig.cmake
# In the armhf build this is the package that goes onto the robot.

set(MP_MANPAGES_GZ)
foreach(page mcu_probe lds_replay mcu_link_check)
  set(gz ${CMAKE_BINARY_DIR}/${page}.1.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/docs/${page}.1 > ${gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/${page}.1
    VERBATIM)
  list(APPEND MP_MANPAGES_GZ ${gz})
endforeach()
# What Debian asks of every package beside the programs: the copyright, the changelog (a native
# package's, compressed as dpkg-dev compresses it) and lintian's overrides with their reasons.
set(MP_DEB_DIR ${CMAKE_SOURCE_DIR}/cmake/deb)
set(MP_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${MP_CHANGELOG_GZ}
  COMMAND gzip -9nc ${MP_DEB_DIR}/changelog > ${MP_CHANGELOG_GZ}
  DEPENDS ${MP_DEB_DIR}/changelog
  VERBATIM)
add_custom_target(manpage ALL DEPENDS ${MP_MANPAGES_GZ} ${MP_CHANGELOG_GZ})
install(FILES ${MP_MANPAGES_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${MP_DEB_DIR}/copyright ${MP_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mcu-probe)
install(FILES ${MP_DEB_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME mcu-probe)

if(CMAKE_CROSSCOMPILING)
  set(MP_DEB_ARCH armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE MP_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mcu-probe)
set(CPACK_PACKAGE_VERSION 3.0.1)
# The release build names the team's real address.
set(MP_DEB_MAINTAINER "mcu_probe developers <mcu-probe@korvanel.example>"
    CACHE STRING "Maintainer field of the package")
set(CPACK_PACKAGE_CONTACT ${MP_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "factory and service tool for the robot's motor MCU")
set(CPACK_PACKAGE_DESCRIPTION
    "mcu_probe talks to the robot vacuum's motor MCU over its serial link.
It runs the factory (AT+) and built-in-test (AT#) commands of a test
station and prints one result line for each, drives the consoles a
technician uses, plays the voice prompts, tests the laser sensor and the
charging-dock detector, upgrades the MCU firmware and programs its flash
over SWD. The package also holds the MCU-link library libuart_api and
lds_replay, which records and replays the laser sensor's turns and draws
why the dock test did or did not find the dock.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MP_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Written out rather than computed: dpkg-shlibdeps cannot read the armhf libraries of a
# cross build. The C++ runtime is linked in (mp_static_cxx_runtime).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libgcc-s1 (>= 12), libasound2 (>= 1.2)")
# The shared library is announced to dpkg (shlibs) and to the dynamic linker's cache (ldconfig).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${MP_DEB_DIR}/shlibs ${MP_DEB_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
