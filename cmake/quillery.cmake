# Helpers that every module uses to declare itself.
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
# -pthread on every compile: re2, GTK and libsecret put it on the compile
# lines of their users anyway, and one set of flags everywhere is what lets
# the targets share the precompiled headers below.
add_compile_options(-pthread)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tl-expected REQUIRED)

set(QUILLERY_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# Precompiled headers. The standard and third-party headers the sources use
# most are parsed once into one precompiled header for the libraries and one
# for the test programs (the same plus GoogleTest), and every library and
# test reuses them instead of parsing those headers again in each sanitized
# compile. g++ keeps using a precompiled header when a target defines further
# macros (QUILLERY_AUTOMATION, ASIO_STANDALONE, SAMPLE_PLUGIN_PATH) that the
# headers never read, and -Winvalid-pch with -Werror stops the build if it
# cannot. Every user links the libraries whose headers are precompiled, so
# definitions such as FMT_SHARED are the same everywhere. Only in the
# sanitized test build with g++, whose compiles are the ones that cost: the
# clang fuzz build parses the headers in each file as before, and so does the
# optimised release build, where g++ 12 with a precompiled header reports a
# false -Warray-bounds in std::string code.
set(QUILLERY_PCH_LIBS fmt::fmt nlohmann_json::nlohmann_json tl::expected Threads::Threads)
set(QUILLERY_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring>
  <deque> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <string> <string_view> <system_error> <thread> <utility> <variant>
  <vector> <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)
# Unity builds, under the same condition: each library and test program of
# the sanitized test build is compiled as one file made of its sources, so
# the templates and inline functions its sources share are instantiated,
# instrumented and emitted once per target instead of once per source. A
# source whose file-local names clash with another's of its target is marked
# SKIP_UNITY_BUILD_INCLUSION in its CMakeLists.txt and compiled on its own.
set(QUILLERY_PCH OFF)
set(QUILLERY_UNITY OFF)
if(QUILLERY_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QUILLERY_PCH ON)
  set(QUILLERY_UNITY ON)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/quillery_pch.cc CONTENT "")
  add_library(quillery_lib_pch OBJECT ${CMAKE_BINARY_DIR}/quillery_pch.cc)
  target_link_libraries(quillery_lib_pch PRIVATE ${QUILLERY_PCH_LIBS})
  target_compile_options(quillery_lib_pch PRIVATE ${QUILLERY_WARNINGS})
  target_precompile_headers(quillery_lib_pch PRIVATE ${QUILLERY_PCH_HEADERS})
  add_library(quillery_test_pch OBJECT ${CMAKE_BINARY_DIR}/quillery_pch.cc)
  target_link_libraries(quillery_test_pch PRIVATE ${QUILLERY_PCH_LIBS} GTest::gmock GTest::gtest)
  target_compile_options(quillery_test_pch PRIVATE ${QUILLERY_WARNINGS})
  target_precompile_headers(quillery_test_pch PRIVATE ${QUILLERY_PCH_HEADERS}
    <gmock/gmock.h> <gtest/gtest.h>)
endif()

# quillery_add_module(NAME SOURCES a.cc b.cc [DEPS t1 t2] [PRIVATE_DEPS t3])
# Declares the library quillery_<NAME>; headers are included as
# "base/json/json.h" (paths from the source root).
function(quillery_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target quillery_${name})
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} ${QUILLERY_PCH_LIBS})
    target_compile_options(${target} PRIVATE ${QUILLERY_WARNINGS})
    if(QUILLERY_PCH)
      target_precompile_headers(${target} REUSE_FROM quillery_lib_pch)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${QUILLERY_UNITY})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

# quillery_add_test(NAME SOURCES a_test.cc [DEPS t1 t2] [LABELS l])
# Declares the gtest binary <NAME> and registers its cases with ctest.
function(quillery_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main ${QUILLERY_PCH_LIBS})
  target_compile_options(${name} PRIVATE ${QUILLERY_WARNINGS})
  if(QUILLERY_PCH)
    target_precompile_headers(${name} REUSE_FROM quillery_test_pch)
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${QUILLERY_UNITY})
  target_compile_definitions(${name} PRIVATE QUILLERY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                            QUILLERY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
include(GoogleTest)
