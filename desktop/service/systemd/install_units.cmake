# Installs the two units, each naming the daemon where this install put it.
# It runs at install time, so a prefix given to `cmake --install --prefix`
# counts as much as the configured one. The service manager reads units
# from lib/systemd/system under /usr and /usr/local only: any other prefix
# is refused, rather than leaving units that nothing starts.
#
# Set by the install rule that includes it: QORV_UNIT_TEMPLATES (the
# folder of the .in files), QORV_UNIT_STAGING (a folder of the build tree)
# and QORV_SBINDIR (GNUInstallDirs' sbin folder, relative to the prefix or
# absolute).

string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT prefix MATCHES "^/usr(/local)?$")
  message(FATAL_ERROR "qorv installs under /usr or /usr/local only, where the service manager reads its units "
                      "(lib/systemd/system); the prefix is ${CMAKE_INSTALL_PREFIX}")
endif()

if(IS_ABSOLUTE "${QORV_SBINDIR}")
  set(QORV_SERVICE_PROGRAM "${QORV_SBINDIR}/qorv-service")
else()
  set(QORV_SERVICE_PROGRAM "${prefix}/${QORV_SBINDIR}/qorv-service")
endif()
# A unit's command line would read spaces, quotes, `%` and `$` as its own.
if(NOT QORV_SERVICE_PROGRAM MATCHES "^[A-Za-z0-9/._+-]+$")
  message(FATAL_ERROR "the daemon's path ${QORV_SERVICE_PROGRAM} cannot stand in a unit's ExecStart")
endif()

foreach(unit IN ITEMS qorv.service qorv-boot-guard.service)
  configure_file("${QORV_UNIT_TEMPLATES}/${unit}.in" "${QORV_UNIT_STAGING}${prefix}/${unit}" @ONLY)
  file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES "${QORV_UNIT_STAGING}${prefix}/${unit}")
endforeach()
