# cmake --install and CPack: on Linux the binary, the systemd unit and the example configuration
# in their usual places and a Debian package around them; on Windows a zip with kivet.exe and
# the example configuration.
include(GNUInstallDirs)

set(KIVET_CONF_EXAMPLE ${CMAKE_SOURCE_DIR}/packaging/kivet.conf)
set(CPACK_PACKAGE_NAME kivet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "kivet")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote-management agent: reverse tunnels, remote commands, file push, monitoring")
set(CPACK_PACKAGE_CHECKSUM SHA256)
# The debug information stays in the build folder.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS kivet RUNTIME DESTINATION .)
  install(FILES ${KIVET_CONF_EXAMPLE} ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME kivet-${PROJECT_VERSION}-windows-x64)
  include(CPack)
  return()
endif()

set(conf_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kivet)
set(gen ${CMAKE_BINARY_DIR}/packaging)

# The unit as shipped names the package's paths; another prefix gets its own.
file(READ ${CMAKE_SOURCE_DIR}/packaging/kivet.service unit)
string(REPLACE "/usr/bin/kivet" "${CMAKE_INSTALL_FULL_BINDIR}/kivet" unit "${unit}")
string(REPLACE "/etc/kivet/kivet.conf" "${conf_dir}/kivet.conf" unit "${unit}")
string(REPLACE "/usr/share/doc/kivet" "${CMAKE_INSTALL_FULL_DOCDIR}" unit "${unit}")
file(WRITE ${gen}/kivet.service "${unit}")

# The unit's WatchdogSec kills an agent that never reports, so the installed file turns the
# watchdog integration on.
file(READ ${KIVET_CONF_EXAMPLE} conf)
string(REGEX REPLACE "# watchdog_integration = false[^\n]*"
  "watchdog_integration = true             # the systemd unit's WatchdogSec relies on it" conf "${conf}")
file(WRITE ${gen}/kivet.conf "${conf}")
file(WRITE ${gen}/conffiles "${conf_dir}/kivet.conf\n")

install(TARGETS kivet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${gen}/kivet.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# An edited configuration is never overwritten by a later install (file(INSTALL) adds DESTDIR).
install(CODE "
  set(dest \"\$ENV{DESTDIR}${conf_dir}/kivet.conf\")
  if(EXISTS \"\${dest}\")
    message(STATUS \"Kept: \${dest}\")
  else()
    file(INSTALL \"${gen}/kivet.conf\" DESTINATION \"${conf_dir}\" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kivet developers <kivet@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# libstdc++, libcrypto and RE2 are linked in (agent.cmake): only the C library is left.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${gen}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
