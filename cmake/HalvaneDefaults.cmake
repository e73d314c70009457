# Compile settings and test helpers shared by every package of this project. Included after
# project(), by the top-level build and by each package (once per build).
include_guard(GLOBAL)

# Where builds put what they make and how installed files find each other: one bin/ and one
# library directory (the bridge finds the skills plugin from its own place). On Debian that is
# the multiarch one, lib/<triplet> (lib/x86_64-linux-gnu, lib/arm-linux-gnueabihf), which the
# packages need; the build tree, an install prefix and the packages take the same one, so
# that the paths the programs find each other by hold in all three.
macro(halvane_build_layout)
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_CXX_EXTENSIONS OFF)
  if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
  endif()
  # A build tree configured before kept lib/ in its cache under this text; it takes the
  # multiarch directory too. One given with -DCMAKE_INSTALL_LIBDIR is kept.
  get_property(_halvane_libdir_help CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
  if(_halvane_libdir_help STREQUAL "Object code libraries (lib)")
    unset(CMAKE_INSTALL_LIBDIR CACHE)
  endif()
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib/<multiarch triplet>)")
  else()
    set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "Object code libraries (lib/<multiarch triplet> where there is one)")
  endif()
  include(GNUInstallDirs)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_BINDIR})
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
  set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
  # A static library's objects need only the headers of what it links, not its build: this
  # lets the compiles of dependent libraries start at once (a cold demo build, 101 -> 72 s on 4 cores).
  set(CMAKE_OPTIMIZE_DEPENDENCIES ON)
  set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
  set(CMAKE_BUILD_RPATH "\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  set(CMAKE_INSTALL_RPATH "\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  # The skills plugin's place, in the build tree as installed; the bridge looks there first.
  set(HALVANE_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/halvane_ros2_bridge)
endmacro()

# A package's own start, after its project(): its package.xml must carry the project's
# version; built alone (colcon), it also takes the layout above, finds the packages it needs
# installed, and builds no tests (they need the test toolkit and Gateway of the whole tree).
macro(halvane_package)
  _halvane_check_package_version()
  if(PROJECT_IS_TOP_LEVEL)
    halvane_build_layout()
    # Libraries of other packages in other prefixes (colcon installs each package apart).
    set(CMAKE_INSTALL_RPATH_USE_LINK_PATH ON)
    set(HALVANE_BUILD_TESTS OFF)
  endif()
endmacro()

function(_halvane_check_package_version)
  set(_manifest ${PROJECT_SOURCE_DIR}/package.xml)
  file(STRINGS ${_manifest} _line REGEX "<version>")
  string(REGEX MATCH "<version>([^<]*)</version>" _match "${_line}")
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${_manifest} has version '${CMAKE_MATCH_1}', the project ${PROJECT_VERSION} "
      "(HALVANE_VERSION in cmake/halvane_cmakeConfig.cmake): make them the same")
  endif()
endfunction()


# Optimised builds put each function and datum of our own code in a section of its own and
# link only the sections that something reaches: smaller files on the board, fewer pages
# mapped in. Exported symbols (the version script) are roots, so nothing public is lost.
function(halvane_target_sections target)
  set(_halvane_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  target_compile_options(${target} PRIVATE "$<${_halvane_optimised}:-ffunction-sections>"
    "$<${_halvane_optimised}:-fdata-sections>")
  get_target_property(_type ${target} TYPE)
  if(_type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    target_link_options(${target} PRIVATE "$<${_halvane_optimised}:LINKER:--gc-sections>")
  endif()
endfunction()

# Code that runs at start-up or a few times a second at most (settings, the status line,
# loading plugins and modules, taking URLs apart) is compiled for size: on the board its
# bytes cost flash and page cache, and its speed costs nothing anyone feels. Call it in the
# directory that defines the sources' target.
function(halvane_cold_sources)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
    "$<$<CONFIG:Release,RelWithDebInfo>:-Os>")
endfunction()

# Warnings are errors in our own code; third-party headers come in as system headers.
function(halvane_target_defaults target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wno-psabi -Werror)
  halvane_target_sections(${target})
  # GCC 12 flags the frame of a coroutine as freed by a "mismatched" operator delete when
  # the promise (Asio's awaitable frame) brings its own operator new/delete; which TUs it
  # hits depends on inlining (-O1 and sanitizer builds here). A false positive (see
  # docs/gcc12-coroutines.md).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()

# Sanitizers apply to every target, Boost's and GoogleTest's inline code included, so that
# a report anywhere aborts the process instead of carrying on (-fno-sanitize-recover).
# Runtime options (halt on the first report, leaks, stack traces) go to every test below.
if(HALVANE_SANITIZE)
  if("thread" IN_LIST HALVANE_SANITIZE AND "address" IN_LIST HALVANE_SANITIZE)
    message(FATAL_ERROR "HALVANE_SANITIZE: 'thread' cannot be combined with 'address'")
  endif()
  list(JOIN HALVANE_SANITIZE "," _halvane_sanitizers)
  add_compile_options(-fsanitize=${_halvane_sanitizers} -fno-sanitize-recover=all
    -fno-omit-frame-pointer -fno-optimize-sibling-calls)
  add_link_options(-fsanitize=${_halvane_sanitizers})
  if("thread" IN_LIST HALVANE_SANITIZE)
    # GCC 12 warns that TSan does not model std::atomic_thread_fence; Asio uses none on our paths.
    add_compile_options(-Wno-tsan)
  endif()
endif()

set(HALVANE_ASAN_OPTIONS "halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=0"
  CACHE STRING "ASAN_OPTIONS for the tests of an address-sanitized build")
set(HALVANE_UBSAN_OPTIONS "halt_on_error=1:print_stacktrace=1:abort_on_error=0"
  CACHE STRING "UBSAN_OPTIONS for the tests of an undefined-behaviour-sanitized build")
set(HALVANE_TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1"
  CACHE STRING "TSAN_OPTIONS for the tests of a thread-sanitized build")
# Reports inside uninstrumented libraries that ThreadSanitizer cannot judge; always applied.
set(_halvane_tsan_suppressions ${CMAKE_CURRENT_LIST_DIR}/tsan-suppressions.txt)

# Test time limits are written for a native build; sanitizers and emulation run slower.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(_halvane_timeout_scale 4)
elseif(HALVANE_SANITIZE)
  set(_halvane_timeout_scale 2)
else()
  set(_halvane_timeout_scale 1)
endif()
set(HALVANE_TEST_TIMEOUT_SCALE ${_halvane_timeout_scale}
  CACHE STRING "Factor applied to every test's TIMEOUT")

# Tests labelled "threads" (they cross threads: spin thread, shared lock, published handle)
# are the ones the ThreadSanitizer build runs: `cmake --build <dir> --target halvane_thread_tests`
# builds only them, `ctest -L threads` runs only them. Their targets are also collected in the
# global property HALVANE_THREAD_TESTS.
if(NOT TARGET halvane_thread_tests)
  add_custom_target(halvane_thread_tests)
  set_property(GLOBAL PROPERTY HALVANE_THREAD_TESTS "")
  # Tests load the skills plugin at run time (in their own process, or the executable's), so
  # it must be built with them.
  function(_halvane_thread_tests_need_plugin)
    foreach(_plugin halvane_ros2_skills halvane_ros2_skills_in_process)
      if(TARGET ${_plugin})
        add_dependencies(halvane_thread_tests ${_plugin})
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _halvane_thread_tests_need_plugin)
endif()

# One gtest executable per component. Under ctest each case runs in a process of its own; run
# whole, the binary's main (halvane_test_main) gives every case fresh shared state.
#   halvane_add_test(name SOURCES ... LIBS ... [TIMEOUT s] [LABELS ...] [FIXTURES fixture])
function(halvane_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;FIXTURES" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  halvane_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} halvane_test_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR _timeout "${ARG_TIMEOUT} * ${HALVANE_TEST_TIMEOUT_SCALE}")
  math(EXPR _discovery_timeout "60 * ${HALVANE_TEST_TIMEOUT_SCALE}")

  if("threads" IN_LIST ARG_LABELS)
    add_dependencies(halvane_thread_tests ${name})
    set_property(GLOBAL APPEND PROPERTY HALVANE_THREAD_TESTS ${name})
  endif()

  # gtest_discover_tests flattens PROPERTIES into one list, so no property may hold a list:
  # one label at most, and the second sanitizer's options go in ENVIRONMENT_MODIFICATION.
  set(_props TIMEOUT ${_timeout})
  list(LENGTH ARG_LABELS _nlabels)
  if(_nlabels GREATER 1)
    message(FATAL_ERROR "halvane_add_test(${name}): give at most one label")
  elseif(_nlabels EQUAL 1)
    list(APPEND _props LABELS ${ARG_LABELS})
  endif()
  if(ARG_FIXTURES)
    list(APPEND _props FIXTURES_REQUIRED ${ARG_FIXTURES})
  endif()
  if("address" IN_LIST HALVANE_SANITIZE)
    list(APPEND _props ENVIRONMENT "ASAN_OPTIONS=${HALVANE_ASAN_OPTIONS}")
  elseif("thread" IN_LIST HALVANE_SANITIZE)
    list(APPEND _props ENVIRONMENT "TSAN_OPTIONS=${HALVANE_TSAN_OPTIONS}:suppressions=${_halvane_tsan_suppressions}")
  endif()
  if("undefined" IN_LIST HALVANE_SANITIZE)
    list(APPEND _props ENVIRONMENT_MODIFICATION "UBSAN_OPTIONS=set:${HALVANE_UBSAN_OPTIONS}")
  endif()

  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${_discovery_timeout}
    PROPERTIES ${_props})
endfunction()

# The path under which a test starts one of our executables as a child process. Natively the
# executable itself; when cross-built, a wrapper script that runs it through the emulator,
# since an emulated process cannot exec a foreign binary by itself (no binfmt_misc needed).
#   halvane_runnable_path(halvane-bridge bridge_exe) -> use "${bridge_exe}" in a definition
function(halvane_runnable_path target out_var)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${out_var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(_wrapper ${CMAKE_BINARY_DIR}/emulated/${target})
  set(${out_var} ${_wrapper} PARENT_SCOPE)
  # One wrapper per target, however many tests ask for it.
  get_property(_made GLOBAL PROPERTY HALVANE_EMULATED_WRAPPERS)
  if(target IN_LIST _made)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY HALVANE_EMULATED_WRAPPERS ${target})
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" _emulator)
  file(GENERATE OUTPUT ${_wrapper}
    CONTENT "#!/bin/sh\nexec \"${_emulator}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
endfunction()
