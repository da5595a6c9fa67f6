# The Debian package: `cpack -G DEB` in a tree configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/package does it) gives vipagent_VERSION-RELEASE_amd64.deb with the stripped
# binaries, the unit, the example configuration as a conffile, /var/log/vipagent, and the
# copyright and Debian changelog from packaging/debian; dpkg-shlibdeps computes the library
# dependencies. lintian finds no errors in it (tests/package).
# The owners' published contact goes here (and into packaging/debian/changelog's trailer line).
set(VIPAGENT_MAINTAINER "vipagent developers <dev@vipagent.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(VIPAGENT_DEB_RELEASE 1 CACHE STRING "The Debian revision of the package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vipagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VIPAGENT_DEB_RELEASE})
set(CPACK_PACKAGE_CONTACT "${VIPAGENT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VIPAGENT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "health-checked anycast VIP announcements over BGP")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Runs the health monitors of the apps on a host and, while they pass, binds\neach app's VIP to loopback, installs its DNAT rules and announces the VIP to\nthe host's BGP routers.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The agent drives these tools, which dpkg-shlibdeps cannot find. libcurl, which the agent
# loads for Consul at run time, comes in through vipagentctl's link; bash is essential.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, iptables")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The installed configuration is the operator's: upgrades keep their edits.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/vipagent/agent.yaml\n")
# postinst: an upgrade while the agent runs restarts it in place (SIGUSR2) instead of stopping it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# /usr/share/doc/vipagent: copyright, and the Debian changelog compressed as policy wants it
# (gzip -9n: no name or time stamp, so the package is the same from build to build).
set(_changelog ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_changelog})
file(STRINGS ${_changelog} _first LIMIT_COUNT 1)
if(NOT _first MATCHES "^vipagent \\(${PROJECT_VERSION}-${VIPAGENT_DEB_RELEASE}\\) ")
  message(WARNING "packaging/debian/changelog has no entry for ${PROJECT_VERSION}-${VIPAGENT_DEB_RELEASE}")
endif()
execute_process(COMMAND gzip -9nc ${_changelog}
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES packaging/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
include(CPack)
