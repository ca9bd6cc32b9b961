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
add_custom_target(manpage ALL DEPENDS ${MP_MANPAGES_GZ})
install(FILES ${MP_MANPAGES_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(CMAKE_CROSSCOMPILING)
  set(MP_DEB_ARCH armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE MP_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mcu-probe)
set(CPACK_PACKAGE_VERSION 3.0.1)
set(CPACK_PACKAGE_CONTACT "mcu_probe developers <mcu-probe@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "factory and service tool for the robot's motor MCU")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MP_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Written out rather than computed: dpkg-shlibdeps cannot read the armhf libraries of a
# cross build. The C++ runtime is linked in (mp_static_cxx_runtime).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libgcc-s1 (>= 12), libasound2 (>= 1.2)")
include(CPack)
