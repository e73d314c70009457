# What `cmake --install` puts under the prefix, in two components, which are also the two
# .deb packages: runtime (executable, library, TLS and ROS 2 modules, sample plugin, manual
# page: tools/) and dev (headers, CMake package, the library's link name). The service and the
# packages' documents are packaging/'s, in the packages alone.
include(CMakePackageConfigHelpers)

install(TARGETS halvane-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS halvane_ros2_bridge halvane_ros2_bridge_headers EXPORT halvane_ros2_bridgeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS halvane_bridge_tls halvane_bridge_ros2 LIBRARY DESTINATION ${HALVANE_PLUGIN_DIR} COMPONENT runtime)
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/halvane_ros2_bridge)
install(EXPORT halvane_ros2_bridgeTargets NAMESPACE halvane:: DESTINATION ${_cmake_dir} COMPONENT dev)
configure_package_config_file(cmake/halvane_ros2_bridgeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/halvane_ros2_bridgeConfig.cmake
  INSTALL_DESTINATION ${_cmake_dir})
# A plugin is built for one minor release: the SONAME changes with it before 1.0.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_compatibility SameMinorVersion)
else()
  set(_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/halvane_ros2_bridgeConfigVersion.cmake
  COMPATIBILITY ${_compatibility})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/halvane_ros2_bridgeConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/halvane_ros2_bridgeConfigVersion.cmake
  DESTINATION ${_cmake_dir} COMPONENT dev)

# The service: the unit and its settings file where systemd and an operator look for them.
# Only the Debian package has them (component service, installed by CPack with /usr as the
# prefix); a plain `cmake --install` leaves the system's directories alone.
set(HALVANE_PACKAGE_BIN_DIR /usr/${CMAKE_INSTALL_BINDIR})
set(HALVANE_PACKAGE_DOC_DIR /usr/share/doc/halvane-bridge)
configure_file(packaging/halvane-bridge.service.in ${CMAKE_CURRENT_BINARY_DIR}/halvane-bridge.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/halvane-bridge.service DESTINATION /lib/systemd/system
  COMPONENT service EXCLUDE_FROM_ALL)
install(FILES packaging/bridge.env DESTINATION /etc/halvane-bridge COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/../README.md DESTINATION ${HALVANE_PACKAGE_DOC_DIR}
  COMPONENT service EXCLUDE_FROM_ALL)
# The operator's guide, where the README's link finds it.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/../docs/operating.md DESTINATION ${HALVANE_PACKAGE_DOC_DIR}/docs
  COMPONENT service EXCLUDE_FROM_ALL)
# Each package's copyright (machine-readable) and changelog (gzip -9, no name or time stamp,
# as Debian wants it), and the reason for what lintian warns of on purpose.
set(_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog)
add_custom_command(OUTPUT ${_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog ${_changelog}
  COMMAND gzip -9 -n -f ${_changelog}
  DEPENDS packaging/changelog
  COMMENT "Compressing the packages' changelog"
  VERBATIM)
add_custom_target(halvane_bridge_changelog ALL DEPENDS ${_changelog}.gz)
set(_package_docs ${_changelog}.gz ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright)
install(FILES ${_package_docs} DESTINATION ${HALVANE_PACKAGE_DOC_DIR} COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${_package_docs} DESTINATION /usr/share/doc/halvane-bridge-dev COMPONENT dev EXCLUDE_FROM_ALL)
install(FILES packaging/lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME halvane-bridge
  COMPONENT service EXCLUDE_FROM_ALL)
# The maintainer scripts, the list of configuration files and the ldconfig trigger (the
# library), for the package's control area.
set(HALVANE_PACKAGE_CONTROL_FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/triggers
  CACHE INTERNAL "")
