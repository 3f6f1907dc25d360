# What `cmake --install` puts on a Linux desktop, and the Debian package CPack
# makes of it (scripts/package). Only the programs a controller owner uses are
# installed; tests, benchmarks, simulators and morak-sim stay in the build
# tree (morak-sim fakes controllers for development and the demo).
include(GNUInstallDirs)

set(KORVANE_APP_ID com.korvane.ConfigUpdate)
set(KORVANE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS korvane-config-update korvane-dfu korvane-config RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The rest is how a Linux desktop finds a program and lets it reach USB devices.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
install(FILES ${KORVANE_PACKAGING_DIR}/${KORVANE_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KORVANE_PACKAGING_DIR}/${KORVANE_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${KORVANE_PACKAGING_DIR}/${KORVANE_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# udev reads rules from lib/udev/rules.d under /usr and /usr/local alike, so
# the rules stay beside the prefix rather than in the multiarch library folder.
install(FILES ${KORVANE_PACKAGING_DIR}/70-korvane.rules DESTINATION lib/udev/rules.d)

set(KORVANE_PACKAGE_MAINTAINER "Korvane <support@korvane.com>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane-config-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Korvane)
set(CPACK_PACKAGE_CONTACT ${KORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Configure Morak motor controllers and update their firmware")
set(CPACK_PACKAGE_DESCRIPTION
  "Finds the Morak Quad and Morak Small CAN motor controllers on USB, edits their\n"
  "settings over their serial port and updates their STM32 firmware over USB DFU.\n"
  "Includes korvane-dfu for DFU files and devices on the command line, and udev\n"
  "rules that give the logged-in user access to the controllers.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.korvane.com/")
# Depends comes from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The update check verifies the server against the system's CA certificates.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KORVANE_PACKAGING_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
