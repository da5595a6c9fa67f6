# The Debian package: `cpack -G DEB` in a tree configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/package does it) gives vipagent_VERSION_amd64.deb with the stripped binaries, the
# unit, the example configuration as a conffile and /var/log/vipagent; dpkg-shlibdeps
# computes the dependencies.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vipagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vipagent developers <vipagent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "health-checked anycast VIP announcements over BGP")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Runs the health monitors of the apps on a host and, while they pass, binds each app's VIP\n to loopback, installs its DNAT rules and announces the VIP to the host's BGP routers.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The agent drives these tools, and loads libcurl for Consul at run time: dpkg-shlibdeps
# cannot find either.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, iptables, bash, libcurl4")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The installed configuration is the operator's: upgrades keep their edits.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/vipagent/agent.yaml\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
include(CPack)
