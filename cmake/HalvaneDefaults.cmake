# Compile settings shared by every target of this project.

# Warnings are errors in our own code; third-party headers come in as system headers.
function(halvane_target_defaults target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wno-psabi -Werror)
endfunction()

if(HALVANE_SANITIZE)
  list(JOIN HALVANE_SANITIZE "," _halvane_sanitizers)
  add_compile_options(-fsanitize=${_halvane_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_halvane_sanitizers})
endif()

# One gtest executable per component; each test case runs in its own process under ctest,
# so the process-wide shared state starts fresh for every case.
function(halvane_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  halvane_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
