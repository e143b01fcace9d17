# The Debian package of the worker, built by `cpack -G DEB` (scripts/package): the binaries, the
# systemd unit, the environment file, an example agollo.json, the documentation and the
# maintainer scripts that make the system user and its directories. Only the component
# "pushworker" goes in; nothing else of the build has install rules.

set(PW_PACKAGE_MAINTAINER "pushworker maintainers <pushworker@example.org>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(_pw_deb ${PROJECT_SOURCE_DIR}/deploy/debian)
set(_pw_gen ${PROJECT_BINARY_DIR}/debian)

install(TARGETS pushworker pushworker-redrive RUNTIME DESTINATION bin COMPONENT pushworker)
install(FILES ${_pw_gen}/pushworker.8.gz DESTINATION share/man/man8 COMPONENT pushworker)
install(FILES ${_pw_gen}/pushworker-redrive.1.gz DESTINATION share/man/man1 COMPONENT pushworker)
install(FILES ${_pw_deb}/pushworker.service DESTINATION /lib/systemd/system COMPONENT pushworker)
install(FILES ${_pw_deb}/pushworker.default DESTINATION /etc/default RENAME pushworker
        COMPONENT pushworker)
install(FILES ${PROJECT_SOURCE_DIR}/dev/agollo.json DESTINATION /etc/pushworker
        RENAME agollo.json.example COMPONENT pushworker)
install(FILES ${_pw_deb}/copyright ${PROJECT_SOURCE_DIR}/docs/operations.md
              ${_pw_gen}/changelog.gz
        DESTINATION share/doc/pushworker COMPONENT pushworker)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/prometheus ${PROJECT_SOURCE_DIR}/deploy/grafana
        DESTINATION share/pushworker COMPONENT pushworker)

# A native package: its changelog is the Debian changelog, compressed as Debian compresses it
# (no name or time stamp inside, so the package builds the same twice).
configure_file(${_pw_deb}/changelog.in ${_pw_gen}/changelog @ONLY)
add_custom_command(OUTPUT ${_pw_gen}/changelog.gz
                   COMMAND gzip -9nc ${_pw_gen}/changelog > ${_pw_gen}/changelog.gz
                   DEPENDS ${_pw_gen}/changelog VERBATIM)
add_custom_command(OUTPUT ${_pw_gen}/pushworker.8.gz
                   COMMAND gzip -9nc ${_pw_deb}/pushworker.8 > ${_pw_gen}/pushworker.8.gz
                   DEPENDS ${_pw_deb}/pushworker.8 VERBATIM)
add_custom_command(OUTPUT ${_pw_gen}/pushworker-redrive.1.gz
                   COMMAND gzip -9nc ${_pw_deb}/pushworker-redrive.1 > ${_pw_gen}/pushworker-redrive.1.gz
                   DEPENDS ${_pw_deb}/pushworker-redrive.1 VERBATIM)
add_custom_target(pushworker_package_files ALL
                  DEPENDS ${_pw_gen}/changelog.gz ${_pw_gen}/pushworker.8.gz
                          ${_pw_gen}/pushworker-redrive.1.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pushworker)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};pushworker;pushworker;/")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_CONTACT "${PW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages come from dpkg-shlibdeps; adduser is what postinst calls.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "club push-notification worker (Kafka to VelPush)")
# CPack puts the summary above it as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A long-lived worker that consumes push requests from a Kafka topic as a
member of a consumer group, looks the users up in MySQL and sends each group
of them one push through the VelPush service; for brand 1 it also stores a
WeChat relay record in Redis. Server settings come from an Apollo-protocol
configuration service, push credentials from a watched pack file.
.
The service is installed but neither enabled nor started: set the
environment in /etc/default/pushworker, put the pack file into
/var/lib/pushworker, then enable it.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pw_deb}/postinst ${_pw_deb}/prerm ${_pw_deb}/postrm ${_pw_deb}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
