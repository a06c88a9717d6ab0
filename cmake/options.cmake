# Compiler settings shared by every target: warnings, sanitizers, ccache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(ulo_warnings INTERFACE)
target_compile_options(ulo_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers -Wno-maybe-uninitialized)

if(ULO_SANITIZE)
  add_compile_options(-fsanitize=${ULO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ULO_SANITIZE})
endif()

# Defines a module library with the shared settings: ulo_module(name SOURCES ... DEPS ...)
function(ulo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ulo_warnings ${M_PRIVATE_DEPS})
endfunction()

# Defines a GoogleTest executable registered with ctest: ulo_test(name SOURCES ... DEPS ...)
function(ulo_test name)
  # SERIAL: the test needs the display to itself (it moves the pointer, say), so it runs alone.
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock ulo_warnings ulo_test_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # gtest_discover_tests (CMake 3.25) splits list-valued properties such as ENVIRONMENT into
  # separate arguments, so the environment goes in through env(1) as the tests' launcher.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/env
    NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
    ULO_SOURCE_DIR=${PROJECT_SOURCE_DIR} ULO_BUILD_DIR=${PROJECT_BINARY_DIR})
  set(test_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND test_props LABELS ${T_LABELS})
  endif()
  if(T_SERIAL)
    list(APPEND test_props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${test_props})
endfunction()
