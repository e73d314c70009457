# For bridge_outside_plugin_test: installs the build into OUT/prefix and builds the example
# plugin there, as its author would, against that prefix alone (OUT/example).
#   cmake -DBUILD=<build dir> -DOUT=<dir> -P build_outside_plugin.cmake
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${OUT}/prefix
  OUTPUT_QUIET RESULT_VARIABLE _installed)
if(NOT _installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
set(_example ${OUT}/prefix/share/doc/halvane-bridge-dev/examples/example_plugin)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${_example} -B ${OUT}/example -DCMAKE_PREFIX_PATH=${OUT}/prefix
  -DCMAKE_BUILD_TYPE=Release RESULT_VARIABLE _configured)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${OUT}/example RESULT_VARIABLE _built)
if(NOT _configured EQUAL 0 OR NOT _built EQUAL 0 OR NOT EXISTS ${OUT}/example/libexample_skills.so)
  message(FATAL_ERROR "the example plugin did not build against the installed package")
endif()
