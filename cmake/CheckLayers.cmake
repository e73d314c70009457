# Fails when a file of a layer of halvane_ros2_bridge includes a header of a layer that it may
# not use: the include graph only runs down. Run at build time by the layer targets:
#   cmake -DROOT=<package dir> [-DSTAMP=<file touched on success>] -P CheckLayers.cmake
# A header's layer is the folder it sits in: <layer>/... beside the sources, or
# halvane_ros2_bridge/<layer>/... in the public include tree.
cmake_minimum_required(VERSION 3.25)

# base, at the bottom, holds what every other layer uses.
set(_may_use_base base)
set(_may_use_modules modules base)
set(_may_use_wire wire base)
set(_may_use_transport transport modules base)
set(_may_use_robot robot wire modules base)
# The skills API: only the public header that plugins are built against.
set(_may_use_skills skills robot base)
set(_may_use_bridge bridge skills robot transport wire modules base)

set(_violations "")
foreach(_layer base modules wire transport robot skills bridge)
  file(GLOB_RECURSE _files
    "${ROOT}/src/${_layer}/*.hpp" "${ROOT}/src/${_layer}/*.cpp"
    "${ROOT}/include/halvane_ros2_bridge/${_layer}/*.hpp")
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _includes)
      if(NOT _line MATCHES "[<\"]((halvane_ros2_bridge/)?(base|modules|wire|transport|robot|skills|bridge)/[^>\"]*)[>\"]")
        continue()
      endif()
      set(_header "${CMAKE_MATCH_1}")
      set(_used "${CMAKE_MATCH_3}")
      if(NOT _used IN_LIST _may_use_${_layer})
        file(RELATIVE_PATH _where "${ROOT}" "${_file}")
        list(JOIN _may_use_${_layer} ", " _allowed)
        string(APPEND _violations "\n  ${_where} includes ${_header}: ${_layer} may include only ${_allowed}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_violations)
  message(FATAL_ERROR "An include runs up the layers of halvane_ros2_bridge:${_violations}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
