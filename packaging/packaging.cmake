# Deployment: the kiosk's systemd unit, its system user and its folder, and a Debian package
# (cpack). The program itself is installed by launcher/.

# Where Debian 12 keeps the files of packages; a plain `cmake --install` puts them there too.
set(CORVENT_SYSTEMD_UNIT_DIR /lib/systemd/system)
set(CORVENT_SYSUSERS_DIR /usr/lib/sysusers.d)
set(CORVENT_TMPFILES_DIR /usr/lib/tmpfiles.d)

set(corvent_packaging_src ${CMAKE_CURRENT_LIST_DIR})
set(corvent_packaging_out ${PROJECT_BINARY_DIR}/packaging)

# The unit and the folder rule name the program's folder. They are made at install time, from
# the prefix of that install, so `cmake --install --prefix` and cpack's staging get it right.
install(CODE "
  set(CORVENT_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${corvent_packaging_src}/corvent.service.in\"
                 \"${corvent_packaging_out}/corvent.service\" @ONLY)
  configure_file(\"${corvent_packaging_src}/corvent.tmpfiles.in\"
                 \"${corvent_packaging_out}/corvent.tmpfiles\" @ONLY)
")
# The socket listens on the port compiled in as the kiosk's default.
configure_file(${corvent_packaging_src}/corvent.socket.in ${corvent_packaging_out}/corvent.socket
               @ONLY)
install(FILES ${corvent_packaging_out}/corvent.service ${corvent_packaging_out}/corvent.socket
        DESTINATION ${CORVENT_SYSTEMD_UNIT_DIR})
install(FILES ${corvent_packaging_src}/corvent.sysusers
        DESTINATION ${CORVENT_SYSUSERS_DIR} RENAME corvent.conf)
install(FILES ${corvent_packaging_out}/corvent.tmpfiles
        DESTINATION ${CORVENT_TMPFILES_DIR} RENAME corvent.conf)

# The site's options. In the package it is a conffile, so upgrades keep the site's edits; a
# plain `cmake --install` keeps them too, by never replacing a file that is there.
install(CODE "
  set(CORVENT_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${corvent_packaging_src}/corvent.default.in\"
                 \"${corvent_packaging_out}/corvent.default\" @ONLY)
  if(EXISTS \"\$ENV{DESTDIR}/etc/default/corvent\")
    message(STATUS \"Kept: \$ENV{DESTDIR}/etc/default/corvent\")
  else()
    file(INSTALL \"${corvent_packaging_out}/corvent.default\" DESTINATION /etc/default
         RENAME corvent)
  endif()
")

# Alert rules for a fleet's Prometheus, to copy into its rule files.
install(FILES ${corvent_packaging_src}/prometheus/corvent.rules.yml DESTINATION /usr/share/corvent)

# What Debian asks of every package: its copyright, its changelog (compressed as dpkg's tools
# do it, reproducibly) and, for lintian, why the program lives under /opt.
set(CORVENT_DOC_DIR /usr/share/doc/corvent)
configure_file(${corvent_packaging_src}/debian/changelog ${corvent_packaging_out}/changelog
               COPYONLY)
execute_process(COMMAND gzip -9n --force --keep ${corvent_packaging_out}/changelog
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${corvent_packaging_src}/debian/copyright ${corvent_packaging_out}/changelog.gz
        DESTINATION ${CORVENT_DOC_DIR})
install(FILES ${corvent_packaging_src}/debian/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME corvent)

# The package installs to the same folder as `cmake --install`.
set(CORVENT_PREFIX ${CMAKE_INSTALL_PREFIX})
foreach(script postinst prerm postrm)
  configure_file(${corvent_packaging_src}/debian/${script}.in ${corvent_packaging_out}/${script}
                 @ONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvent)
set(CPACK_PACKAGE_VENDOR "Corvent")
# Whoever builds the package for a hotel group puts their own address here.
set(CORVENT_PACKAGE_MAINTAINER "Corvent maintainers <maintainers@corvent.example>"
    CACHE STRING "Maintainer of the Debian package: name <address>")
set(CPACK_PACKAGE_CONTACT "${CORVENT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shell of an unattended hotel check-in kiosk")
# Below the summary line; cpack indents it and marks the empty line. Debian wants lines of at
# most 80 characters.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "One full-screen window shows the reservation check-in web application
above a panel with a HOME button and an activity log. The kiosk drives
the room-card dispenser on a serial line and takes room-card requests on
its own HTTP server.

A systemd unit starts it at boot on the cage kiosk compositor. The site's
home address, serial device and HTTP port are set in /etc/default/corvent.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The libraries' packages come from dpkg-shlibdeps; the set-up script needs systemd's tools.
# The unit runs what the rest are for: cage (which will not start without Xwayland), seatd for
# the seat's devices, pkill to end the kiosk before cage.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, cage, xwayland, seatd, procps")
# Reads the kiosk's metrics file for a fleet's Prometheus.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus-node-exporter")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${corvent_packaging_out}/postinst ${corvent_packaging_out}/prerm
    ${corvent_packaging_out}/postrm ${corvent_packaging_src}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
