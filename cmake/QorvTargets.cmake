# qorv_library(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#
# Declares the static library of the calling folder: sources are src/**.cpp,
# public headers live in include/. Tests under tests/ are added with
# qorv_tests() from the same CMakeLists.txt.
function(qorv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT srcs)
    # Headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Line tables only (-g1) for everything built in RelWithDebInfo: backtraces
# and sanitizer reports keep their functions and file:line, and a library
# compile takes a fifth to a third less CPU and memory than with full debug
# information (no variables or types for a debugger to show; build Debug
# for those).
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

# Test programs carry line tables only (-g1): enough for a backtrace, a
# fraction of the full debug information's compile and link time. Their own
# code is built at -O1 in RelWithDebInfo (a tenth less CPU than -O2 for a
# test file); the libraries they test keep the preset's level.
function(qorv_test_compile_options name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1> $<$<CONFIG:RelWithDebInfo>:-O1>)
endfunction()

# qorv-test-pch: the precompiled header every test program reuses
# (GoogleTest, nlohmann-json, fmt and the common standard headers). Reuse
# needs the same compile options, so it is built as a test program is.
function(qorv_test_pch)
  add_executable(qorv-test-pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(qorv-test-pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main nlohmann_json::nlohmann_json
                                              fmt::fmt)
  qorv_test_compile_options(qorv-test-pch)
  target_precompile_headers(qorv-test-pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility> <variant> <vector>)
endfunction()

# qorv_tests(<name> [DEPS <targets...>] [SOURCES <files...>] [NAMESPACE] [LABELS <labels...>]
#            [TIMEOUT <seconds>] [SLOW_SUITES <suites...> [SLOW_TIMEOUT <seconds>]])
#
# Builds one GoogleTest binary. Without SOURCES it takes tests/*.cpp of the
# calling folder. NAMESPACE runs every test case inside a fresh network and
# mount namespace made by the harness launcher (testing/). Tests labelled
# "slow" are left out of the default run (scripts/test --long runs them).
# SLOW_SUITES names GoogleTest suites of the program that are labelled slow
# and get SLOW_TIMEOUT (default 1800 s) in place of LABELS and TIMEOUT, so
# that a library's long runs share its test program instead of linking one
# of their own.
function(qorv_tests name)
  if(NOT QORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NAMESPACE" "TIMEOUT;SLOW_TIMEOUT" "DEPS;SOURCES;LABELS;SLOW_SUITES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(NOT ARG_SOURCES)
      return()
    endif()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # fmt as well, so that every test program sees the definitions the shared
  # precompiled header was built with.
  # qorv-core-testing: the clock and random source tests control.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qorv-core-testing GTest::gtest GTest::gmock GTest::gtest_main
                                        fmt::fmt)
  qorv_test_compile_options(${name})
  target_precompile_headers(${name} REUSE_FROM qorv-test-pch)
  target_compile_definitions(${name} PRIVATE
    QORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QORV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  if(NOT ARG_SLOW_TIMEOUT)
    set(ARG_SLOW_TIMEOUT 1800)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  set(slow_props TIMEOUT ${ARG_SLOW_TIMEOUT} LABELS slow)
  if(QORV_SANITIZE STREQUAL "thread")
    # Children (daemons, servers) inherit it.
    list(APPEND props ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
    list(APPEND slow_props ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_NAMESPACE)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${QORV_NS_LAUNCHER}")
    # Started by hand, the program re-runs itself through the launcher.
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/ns/reexec.cpp)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/testing/ns/reexec.cpp TARGET_DIRECTORY ${name}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                                           COMPILE_DEFINITIONS "QORV_NS_LAUNCHER=\"${QORV_NS_LAUNCHER}\"")
    # Each case puts the namespace back as it found it, so that several
    # cases can run in one process.
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/ns/namespace_reset.cpp)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/testing/ns/namespace_reset.cpp TARGET_DIRECTORY ${name}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    add_dependencies(${name} qorv-ns)
  endif()
  # Listing the cases starts the binary (and, for NAMESPACE, the launcher);
  # a sanitizer build on a busy machine can take far longer than CMake's
  # default of 5 s for that, which drops the whole binary from the run.
  if(ARG_SLOW_SUITES)
    list(TRANSFORM ARG_SLOW_SUITES APPEND ".*")
    list(JOIN ARG_SLOW_SUITES ":" slow_filter)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-${slow_filter}"
                         PROPERTIES ${props})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "${slow_filter}"
                         PROPERTIES ${slow_props})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
  endif()
endfunction()

# qorv_benchmark(<name> SOURCES <files...> DEPS <targets...>)
function(qorv_benchmark name)
  if(NOT QORV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qorv-core-testing benchmark::benchmark benchmark::benchmark_main)
endfunction()
