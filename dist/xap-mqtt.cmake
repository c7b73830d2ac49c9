# The Debian package xap-mqtt (the CPack component "mqtt"): the bridge
# (installed by mqtt/), its compressed manual page, its service unit and a commented
# example /etc/xap/xap-mqtt.ini as a conffile; its maintainer scripts make
# the system user xap-mqtt. Included by packaging.cmake when the bridge is
# built.
if(NOT TARGET xap-mqtt)
  return()
endif()

set(XAP_MQTT_CONFDIR "${CMAKE_INSTALL_SYSCONFDIR}/xap")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(XAP_MQTT_CONFDIR "/etc/xap")
endif()

# The unit names the bridge and its settings by their installed paths.
file(READ ${CMAKE_CURRENT_LIST_DIR}/xap-mqtt.service xap_mqtt_unit_text)
string(REPLACE "/usr/bin/xap-mqtt" "${CMAKE_INSTALL_FULL_BINDIR}/xap-mqtt"
       xap_mqtt_unit_text "${xap_mqtt_unit_text}")
if(NOT XAP_MQTT_CONFDIR STREQUAL "/etc/xap")
  string(REPLACE "/etc/xap" "${CMAKE_INSTALL_PREFIX}/${XAP_MQTT_CONFDIR}"
         xap_mqtt_unit_text "${xap_mqtt_unit_text}")
endif()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/dist/xap-mqtt.service
     CONTENT "${xap_mqtt_unit_text}")
install(FILES ${PROJECT_BINARY_DIR}/dist/xap-mqtt.service
        DESTINATION ${XAP_SYSTEMD_UNITDIR} COMPONENT mqtt)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/xap-mqtt.ini
        DESTINATION ${XAP_MQTT_CONFDIR} COMPONENT mqtt)
install(FILES ${PROJECT_BINARY_DIR}/man/xap-mqtt.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT mqtt)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright
              ${PROJECT_BINARY_DIR}/dist/xap-mqtt/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/xap-mqtt COMPONENT mqtt)

list(APPEND CPACK_COMPONENTS_ALL mqtt)
set(CPACK_DEBIAN_MQTT_PACKAGE_NAME xap-mqtt)
set(CPACK_DEBIAN_MQTT_PACKAGE_SECTION net)
# libmosquitto1 and the C++ runtime come from dpkg-shlibdeps.
set(CPACK_DEBIAN_MQTT_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_MQTT_PACKAGE_RECOMMENDS "xap-hub")
set(CPACK_DEBIAN_MQTT_PACKAGE_SUGGESTS "mosquitto, mosquitto-clients")
set(CPACK_DEBIAN_MQTT_DESCRIPTION
"bridge between xAP and MQTT, with Home Assistant discovery
xap-mqtt publishes every xAP message it receives as JSON on an MQTT
broker, one topic per source, with retained availability from the
heartbeats, and sends JSON published on its send and command topics as
xAP messages. BSC endpoints (switches, dimmers, sensors, displays)
appear in Home Assistant by themselves through MQTT discovery.

The package holds the bridge with a hardened systemd unit that runs it
as the system user xap-mqtt, and its settings in /etc/xap/xap-mqtt.ini.")
set(CPACK_DEBIAN_MQTT_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/deb/xap-mqtt/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/deb/xap-mqtt/postinst
    ${CMAKE_CURRENT_LIST_DIR}/deb/xap-mqtt/prerm
    ${CMAKE_CURRENT_LIST_DIR}/deb/xap-mqtt/postrm)
set(CPACK_DEBIAN_MQTT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
