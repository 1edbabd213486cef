# Helpers that every module uses to declare itself.
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tl-expected REQUIRED)

set(QUILLERY_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# quillery_add_module(NAME SOURCES a.cc b.cc [DEPS t1 t2] [PRIVATE_DEPS t3])
# Declares the library quillery_<NAME>; headers are included as
# "base/json/json.h" (paths from the source root).
function(quillery_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target quillery_${name})
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    target_compile_options(${target} PRIVATE ${QUILLERY_WARNINGS})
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
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${QUILLERY_WARNINGS})
  target_compile_definitions(${name} PRIVATE QUILLERY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                            QUILLERY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
include(GoogleTest)
