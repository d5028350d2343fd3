# Install rules and the Debian package: the installed layout of a service, as administrators
# expect it. Included by the top-level CMakeLists.txt when bramblewick-host is built.
#
#   /usr/sbin/bramblewick-host, /usr/sbin/bramblewick-sync
#   /usr/lib/bramblewick/Bramblewick.so
#   /usr/lib/bramblewick/Bramblewick.setting -> /etc/bramblewick/Bramblewick.setting
#   /etc/bramblewick/Bramblewick.setting, /etc/default/bramblewick, /etc/logrotate.d/bramblewick
#   /lib/systemd/system/bramblewick.service
#   /var/lib/bramblewick/{spool,journal,metrics}, /var/log/bramblewick
#
# The prefix is /usr unless one is given. The files under /etc, /lib and /var keep their absolute
# places whatever the prefix, so the package is staged with DESTDIR (CPACK_SET_DESTDIR).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
# Folders made by the install rules get these modes whatever the umask of whoever packs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(MODULE_INSTALL_DIR lib/bramblewick)
set(SETTINGS_FILE /etc/bramblewick/Bramblewick.setting)

install(TARGETS bramblewick-host bramblewick-sync RUNTIME DESTINATION sbin)
install(TARGETS Bramblewick LIBRARY DESTINATION ${MODULE_INSTALL_DIR})
# The module reads the settings file beside itself: a link to the one under /etc.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ${SETTINGS_FILE} ${CMAKE_BINARY_DIR}/packaging/Bramblewick.setting SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/Bramblewick.setting
  DESTINATION ${MODULE_INSTALL_DIR})

install(FILES ${PACKAGING_DIR}/Bramblewick.setting DESTINATION /etc/bramblewick)
install(FILES ${PACKAGING_DIR}/bramblewick.default DESTINATION /etc/default
  RENAME bramblewick)
install(FILES ${PACKAGING_DIR}/bramblewick.logrotate DESTINATION /etc/logrotate.d
  RENAME bramblewick)
install(FILES ${PACKAGING_DIR}/bramblewick.service DESTINATION /lib/systemd/system)
install(DIRECTORY DESTINATION /var/lib/bramblewick/spool)
install(DIRECTORY DESTINATION /var/lib/bramblewick/journal)
install(DIRECTORY DESTINATION /var/lib/bramblewick/metrics)
install(DIRECTORY DESTINATION /var/log/bramblewick)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bramblewick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Bramblewick maintainers <bramblewick@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "WebDAV relay that keeps mirror servers in step with a primary")
set(CPACK_PACKAGE_DESCRIPTION
  "Bramblewick stands in front of a group of WebDAV file servers. Every request goes to the
primary server and its answer goes back to the client unchanged; every write is also
replayed, oldest first, to each mirror, and each replay is written to a daily activity log.
Runs as the bramblewick systemd service.")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd, called by postinst; shlibdeps adds the libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PACKAGING_DIR}/conffiles ${PACKAGING_DIR}/postinst ${PACKAGING_DIR}/prerm
  ${PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
