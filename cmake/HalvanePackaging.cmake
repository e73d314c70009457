# The Debian packages of a build tree (`make package`): amd64 from the native build, armhf from
# the cross build. What a robot installs, `apt install ./halvane-bridge_<version>_<arch>.deb`:
#   halvane-bridge      the executable, the library, the modules, the sample plugin, the manual
#                       page, the service and its settings file (components runtime and service)
#   halvane-bridge-dev  the headers and the CMake package for plugin authors (component dev)
# Dependencies on Debian's libraries come from dpkg-shlibdeps. The library is in the multiarch
# directory (/usr/lib/<triplet>/, CMAKE_INSTALL_LIBDIR), the plugin and modules below it.
#   cpack --config <build>/CPackConfig.cmake -B <build>/packages

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvane-bridge)
set(CPACK_PACKAGE_VENDOR "Halvane")
set(CPACK_PACKAGE_CONTACT "Halvane developers <dev@halvane.invalid>")
set(CPACK_PACKAGE_VERSION ${HALVANE_VERSION})
# Installed under /usr, with the service's files at their absolute places, all inside the
# package's staging directory.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime service dev)
set(CPACK_COMPONENT_RUNTIME_GROUP bridge)
set(CPACK_COMPONENT_SERVICE_GROUP bridge)
set(CPACK_COMPONENT_DEV_GROUP devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Each package's description whole: its first line is the synopsis, lines of at most 80
# characters. (CPack would put CPACK_PACKAGE_DESCRIPTION_SUMMARY before each, so it stays unset.)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME halvane-bridge)
set(CPACK_DEBIAN_BRIDGE_DESCRIPTION "Keeps a ROS 2 robot connected to the Halvane Gateway
The robot-side gateway client: one WebSocket to the Gateway (ws:// or wss://),
telemetry and camera frames from the robot's ROS 2 graph, the Gateway's
commands run on a skills plugin, service calls, reconnection for ever. It runs
as the systemd service halvane-bridge, which a first install leaves off until
it is enabled.")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA ${HALVANE_PACKAGE_CONTROL_FILES})
set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The library's shlibs entry and ldconfig's trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_DEVEL_PACKAGE_NAME halvane-bridge-dev)
set(CPACK_DEBIAN_DEVEL_DESCRIPTION "Headers and CMake package of the Halvane bridge library
For building skills plugins for halvane-bridge:
find_package(halvane_ros2_bridge), then link halvane::bridge.")
# The library of the same version, and what the CMake package finds (Boost.JSON's headers and
# CMake files).
set(CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS
  "halvane-bridge (= ${HALVANE_VERSION}), libboost1.81-dev, libboost-json1.81-dev")
set(CPACK_DEBIAN_DEVEL_PACKAGE_SECTION libdevel)

# The architecture of the build's target: armhf when cross-built with cmake/toolchain-armhf.cmake.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()

include(CPack)
