# The Debian package, built by CPack: cmake --build build --target package
# (or cpack --config build/CPackConfig.cmake). Everything under /usr; the
# service keeps its state in /var/lib/torvenix, which systemd makes.

# The manual page, from the program's own option list and the example
# configuration.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/torvenix.1.gz
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          sh ${CMAKE_SOURCE_DIR}/package/manpage.sh $<TARGET_FILE:torvenix> ${TORVENIX_VERSION}
          ${CMAKE_SOURCE_DIR}/package/config.example.json ${CMAKE_BINARY_DIR}/torvenix.1.gz
  DEPENDS torvenix ${CMAKE_SOURCE_DIR}/package/manpage.sh ${CMAKE_SOURCE_DIR}/package/config.example.json
  COMMENT "Manual page torvenix.1"
  VERBATIM)
add_custom_target(torvenix-manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/torvenix.1.gz)

install(TARGETS torvenix RUNTIME DESTINATION bin)
install(FILES package/torvenix.service DESTINATION lib/systemd/system)
install(FILES package/60-torvenix-serial.rules DESTINATION lib/udev/rules.d)
install(FILES ${CMAKE_BINARY_DIR}/torvenix.1.gz DESTINATION share/man/man1)
install(FILES package/copyright README.md DESTINATION share/doc/torvenix)
# For the box's configuration and for the Prometheus that watches the fleet.
install(FILES package/config.example.json DESTINATION share/doc/torvenix/examples RENAME config.json)
install(FILES package/torvenix-alerts.yml DESTINATION share/doc/torvenix/examples)
# The drives' dashboard, for Grafana's Dashboards → Import.
install(FILES package/torvenix-grafana.json DESTINATION share/torvenix/grafana)
install(DIRECTORY web/vendor/licenses/ DESTINATION share/doc/torvenix/licenses)

string(REGEX REPLACE "^v" "" TORVENIX_PACKAGE_VERSION "${TORVENIX_VERSION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvenix)
set(CPACK_PACKAGE_VERSION ${TORVENIX_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR MERAVIN)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "frequency inverter configuration and control over Modbus RTU")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Torvenix is the Modbus RTU master on one RS-485 line with one frequency\n"
    "inverter: it reads and writes its registers from the console, keeps the\n"
    "parameter tables of a catalogue of models, and serves a control panel in\n"
    "the browser. As a service of its box it reports the drive to Prometheus\n"
    "(/metrics) and to an MQTT broker, so that a fleet of drives is watched\n"
    "from one place.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "MERAVIN <support@meravin.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages found from the binary; adduser for the service's user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/package/postinst
    ${CMAKE_SOURCE_DIR}/package/prerm
    ${CMAKE_SOURCE_DIR}/package/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
