# The helpers every package of this project shares, and the project's one version. Found
# beside the packages in the source tree (cmake/) or installed (share/halvane_cmake/cmake):
#   find_package(halvane_cmake CONFIG REQUIRED HINTS ${CMAKE_CURRENT_LIST_DIR}/../cmake)
#   project(<package> VERSION ${HALVANE_VERSION} ...)
#   include(HalvaneDefaults)
# It is read before project(), so it only sets variables.

# The version of every package, library (SONAME), CMake package and .deb; each
# package.xml must say the same (HalvaneDefaults checks it).
set(HALVANE_VERSION 0.1.0)

set(HALVANE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
if(NOT HALVANE_CMAKE_DIR IN_LIST CMAKE_MODULE_PATH)
  list(APPEND CMAKE_MODULE_PATH ${HALVANE_CMAKE_DIR})
endif()
