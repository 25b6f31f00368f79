# cx_add_test(<name> LABEL <area> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>])
# Builds one GoogleTest executable and registers its tests with CTest under the area's label,
# so that `ctest -L <area>` runs one area of tests/. Each area also gets a build target
# `tests-<area>` with all its test executables, so a build for one area's tests (the thread
# sanitizer run) compiles only what those tests need.
include(GoogleTest)
function(cx_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE CX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT TARGET tests-${T_LABEL})
    add_custom_target(tests-${T_LABEL})
  endif()
  add_dependencies(tests-${T_LABEL} ${name})
  # A race found in a boot's child process must fail its test: the child ends with _exit, which
  # skips the thread sanitizer's own exit status, so the first report ends the process at once.
  set(env "")
  if(CX_SANITIZE STREQUAL "thread")
    set(env ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${env})
endfunction()
