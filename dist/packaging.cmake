# Installation of the service unit, its default file and the manual pages,
# and the Debian packages made from the install rules with CPack:
#
#   xap-hub     the hub, the tools, xap-sensors, the example lamp, the
#               service and socket units, /etc/default/xap-hub and
#               /etc/xap-sensors.ini (conffiles), the manual pages of
#               section 1, the device template unit as an example (it runs
#               the lamp as xap-device@xap-example-lamp)
#   libxap-dev  the headers, libxap.a, xap.pc, the CMake package config,
#               libxap(3) and the lamp's source as an example
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages (dist/package-test.sh
# does), then: cpack --config CPackConfig.cmake (or `make package`).

# With the prefix /usr the unit and the default file go where Debian keeps
# them; any other prefix keeps everything below the prefix. Either can be
# given on the command line instead (-DXAP_SYSTEMD_UNITDIR=...).
if(NOT DEFINED XAP_SYSTEMD_UNITDIR)
  set(XAP_SYSTEMD_UNITDIR "lib/systemd/system")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(XAP_SYSTEMD_UNITDIR "/lib/systemd/system")
  endif()
endif()
if(NOT DEFINED XAP_DEFAULTDIR)
  set(XAP_DEFAULTDIR "${CMAKE_INSTALL_SYSCONFDIR}/default")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(XAP_DEFAULTDIR "/etc/default")
  endif()
endif()

# The unit names the hub by its installed path.
file(READ ${CMAKE_CURRENT_LIST_DIR}/xap-hub.service xap_unit_text)
string(REPLACE "/usr/bin/xap-hub" "${CMAKE_INSTALL_FULL_BINDIR}/xap-hub"
       xap_unit_text "${xap_unit_text}")
# ... and reads the settings file that the same install puts in place.
set(xap_default_file "${XAP_DEFAULTDIR}/xap-hub")
if(NOT IS_ABSOLUTE "${xap_default_file}")
  set(xap_default_file "${CMAKE_INSTALL_PREFIX}/${xap_default_file}")
endif()
string(REPLACE "EnvironmentFile=-/etc/default/xap-hub"
       "EnvironmentFile=-${xap_default_file}" xap_unit_text "${xap_unit_text}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/dist/xap-hub.service
     CONTENT "${xap_unit_text}")

# xap-sensors' unit names the program and its settings file by their
# installed paths: /etc/xap-sensors.ini for packages, else below the prefix.
set(xap_sensors_ini_dir "${CMAKE_INSTALL_SYSCONFDIR}")
set(xap_sensors_ini "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/xap-sensors.ini")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(xap_sensors_ini_dir "/etc")
  set(xap_sensors_ini "/etc/xap-sensors.ini")
endif()
file(READ ${CMAKE_CURRENT_LIST_DIR}/xap-sensors.service xap_sensors_unit_text)
string(REPLACE "/usr/bin/xap-sensors -c /etc/xap-sensors.ini"
       "${CMAKE_INSTALL_FULL_BINDIR}/xap-sensors -c ${xap_sensors_ini}"
       xap_sensors_unit_text "${xap_sensors_unit_text}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/dist/xap-sensors.service
     CONTENT "${xap_sensors_unit_text}")

# The device template runs the programs of this install's bindir: the
# example lamp as xap-device@xap-example-lamp.
file(READ ${PROJECT_SOURCE_DIR}/examples/xap-device@.service xap_device_unit_text)
string(REPLACE "/usr/local/bin/" "${CMAKE_INSTALL_FULL_BINDIR}/"
       xap_device_unit_text "${xap_device_unit_text}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/dist/xap-device@.service
     CONTENT "${xap_device_unit_text}")

# Components: the programs' rules carry none ("Unspecified"), which is the
# xap-hub package; the library's rules name "dev", the libxap-dev package.
set(xap_hub_component Unspecified)
install(FILES ${PROJECT_BINARY_DIR}/dist/xap-hub.service
        DESTINATION ${XAP_SYSTEMD_UNITDIR} COMPONENT ${xap_hub_component})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/xap-hub.socket
                ${PROJECT_BINARY_DIR}/dist/xap-sensors.service
        DESTINATION ${XAP_SYSTEMD_UNITDIR} COMPONENT ${xap_hub_component})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/xap-sensors.ini
        DESTINATION ${xap_sensors_ini_dir} COMPONENT ${xap_hub_component})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/xap-hub.default
        DESTINATION ${XAP_DEFAULTDIR} RENAME xap-hub
        COMPONENT ${xap_hub_component})
# Manual pages and the Debian changelogs are installed compressed, as
# Debian has them (gzip -n: the same bytes at every build).
set(XAP_DEB_MAINTAINER "xap project <xap@example.org>" CACHE STRING
    "Maintainer of the Debian packages: name <address>")
string(TIMESTAMP XAP_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(xap_gzipped "")
function(xap_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  set(xap_gzipped ${xap_gzipped} ${output} PARENT_SCOPE)
endfunction()
set(xap_pages xap-hub.1 xap-send.1 xap-listen.1 xap-sensors.1 xap-example-lamp.1 libxap.3)
set(xap_packages xap-hub libxap-dev)
if(TARGET xap-mqtt)
  list(APPEND xap_pages xap-mqtt.1)
  list(APPEND xap_packages xap-mqtt)
endif()
foreach(page IN LISTS xap_pages)
  xap_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
endforeach()
foreach(package IN LISTS xap_packages)
  set(XAP_DEB_PACKAGE ${package})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/changelog.in
                 ${PROJECT_BINARY_DIR}/dist/${package}/changelog.Debian @ONLY)
  xap_gzip(${PROJECT_BINARY_DIR}/dist/${package}/changelog.Debian
           ${PROJECT_BINARY_DIR}/dist/${package}/changelog.Debian.gz)
endforeach()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
add_custom_target(xap-compressed-docs ALL DEPENDS ${xap_gzipped})

install(FILES ${PROJECT_BINARY_DIR}/man/xap-hub.1.gz
              ${PROJECT_BINARY_DIR}/man/xap-send.1.gz
              ${PROJECT_BINARY_DIR}/man/xap-listen.1.gz
              ${PROJECT_BINARY_DIR}/man/xap-sensors.1.gz
              ${PROJECT_BINARY_DIR}/man/xap-example-lamp.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${xap_hub_component})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright
              ${PROJECT_BINARY_DIR}/dist/xap-hub/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/xap-hub
        COMPONENT ${xap_hub_component})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright
              ${PROJECT_BINARY_DIR}/dist/libxap-dev/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libxap-dev COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/dist/xap-device@.service
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/xap-hub/examples
        COMPONENT ${xap_hub_component})
install(FILES ${PROJECT_BINARY_DIR}/man/libxap.3.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

# ---------------------------------------------------------------------------
# CPack

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME xap)
set(CPACK_PACKAGE_VENDOR "xap project")
set(CPACK_PACKAGE_CONTACT "${XAP_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${XAP_DEB_MAINTAINER}")
# Stripped programs. No -dbgsym package: the one CPack 3.25 makes lists
# its files in md5sums by their build paths.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${xap_hub_component} dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# A cross build names its target in the toolchain file.
if(DEFINED XAP_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${XAP_DEBIAN_ARCH})
endif()

# Dependencies from the binaries, by dpkg-shlibdeps. A cross build runs it
# itself in dist/cross-depends.cmake, on the target's libraries in the
# cross sysroot, and gives the target's package names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING AND DEFINED XAP_TARGET_SYSROOT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${XAP_TARGET_SYSROOT}/lib)
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cross-depends.cmake)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-options.cmake)

set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME xap-hub)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SECTION net)
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION
"xAP hub for small Linux computers, with tools
xAP is a text-based home-automation protocol whose messages travel as
UDP broadcasts on port 3639. Only one process on a host can own that
port: xap-hub does, and relays every xAP message it receives, unchanged,
to each xAP application on the same host that announces itself with
heartbeats.

The package holds the hub with a hardened systemd unit (its interface
is set in /etc/default/xap-hub), the tools xap-send, which sends one
xAP message, and xap-listen, which prints the messages that reach the
host, and xap-sensors, which reports the board's temperatures (thermal
zones, hwmon inputs, 1-Wire probes) as xAP BSC endpoints, with a
hardened unit of its own and its settings in /etc/xap-sensors.ini.")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/deb/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/deb/postinst
    ${CMAKE_CURRENT_LIST_DIR}/deb/prerm
    ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libxap-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS pkg-config)
set(CPACK_DEBIAN_DEV_DESCRIPTION
"xAP endpoint runtime library, development files
libxap is the runtime that xAP device applications in C or C++ are
built on: endpoint start-up on a network interface, a select-driven
event loop with socket listeners and timers, parsing and writing of xAP
messages, filters with address wildcards, heartbeats, and INI
configuration files with scrambled passwords.

The package holds the headers, the static library libxap.a, the
pkg-config file xap.pc, the CMake package (find_package(xap)) and the
manual page libxap(3).")

include(${CMAKE_CURRENT_LIST_DIR}/xap-mqtt.cmake)

include(CPack)
