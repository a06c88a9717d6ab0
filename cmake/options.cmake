# Compiler settings shared by every target: warnings, sanitizers, ccache.
# The cache is told where the tree is (paths inside it are hashed relative to it) and not to hash
# the build folder itself, so that a clone at another path reuses what another clone compiled;
# and it caches the units that take a precompiled header only when told that this is safe.
find_program(CCACHE_PROGRAM ccache)
find_program(ENV_PROGRAM env)
if(CCACHE_PROGRAM AND ENV_PROGRAM)
  set(ulo_ccache ${ENV_PROGRAM} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ulo_ccache})
  set(CMAKE_C_COMPILER_LAUNCHER ${ulo_ccache})
elseif(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Links go through gold where the toolchain has it (binutils does on Debian): a test program's
# link, which copies the libraries' debug info, took half the time of the default linker's.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold ULO_HAVE_GOLD)
if(ULO_HAVE_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

# Each target's units are compiled in batches (unity builds): the heavy headers (Asio, Beast, JSON,
# fmt, GoogleTest, the application's own) are parsed once a batch and the templates that several
# units use are instantiated and compiled once, which is most of what a unit costs. Sixteen units a
# batch still leaves enough batches to keep two cores busy. ULO_UNITY=OFF compiles every unit on
# its own (a quicker rebuild after an edit of one file).
option(ULO_UNITY "Compile each target's units in batches" ON)
set(ULO_UNITY_BATCH_SIZE 16 CACHE STRING "The most units in one batch of a unity build")
if(ULO_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ULO_UNITY_BATCH_SIZE})
endif()

# CI keeps line tables only in the program's units too (ULO_LINE_TABLES, on by default when the
# environment says CI=true): full debug info is about a quarter of their compile time on a
# two-core machine, and nothing there reads more than file and line. A developer's build keeps
# full debug info for the debugger.
if("$ENV{CI}" STREQUAL "true")
  set(ulo_line_tables_default ON)
else()
  set(ulo_line_tables_default OFF)
endif()
option(ULO_LINE_TABLES "Keep line tables only as the optimised build's debug info" ${ulo_line_tables_default})
if(ULO_LINE_TABLES)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()

# The warnings of every target of ours (the libraries' headers are -isystem, so they stay quiet).
# CI makes them errors (ULO_WERROR, on by default when the environment says CI=true or
# ULO_WERROR=ON, as .ci/run does); a developer's build keeps them as warnings, so that a half-done
# change still builds.
if("$ENV{CI}" STREQUAL "true" OR "$ENV{ULO_WERROR}")
  set(ulo_werror_default ON)
else()
  set(ulo_werror_default OFF)
endif()
option(ULO_WERROR "Treat compiler warnings as errors" ${ulo_werror_default})
set(ulo_warning_flags -Wall -Wextra -Wno-missing-field-initializers -Wno-maybe-uninitialized)
# -Wnull-dereference is left out: with g++ 12 it reports only paths of Asio, Boost.URL, libstdc++
# and GoogleTest code inlined into ours (and the crash test's deliberate fault), none it can name
# in our code.
set(ulo_cxx_warning_flags -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
    -Wpedantic -Wconversion -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# g++ takes a unit that a batch includes for a header, and so reports every type of its anonymous
# namespace that a template's instance holds (-Wsubobject-linkage), which is only a fault in a
# real header. The test flags take it too (the test fixtures' library has no warnings of ours).
set(ulo_unity_cxx_flags)
if(ULO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ulo_unity_cxx_flags -Wno-subobject-linkage)
  list(APPEND ulo_cxx_warning_flags ${ulo_unity_cxx_flags})
endif()
add_library(ulo_warnings INTERFACE)
target_compile_options(ulo_warnings INTERFACE ${ulo_warning_flags}
                       "$<$<COMPILE_LANGUAGE:CXX>:${ulo_cxx_warning_flags}>" $<$<BOOL:${ULO_WERROR}>:-Werror>)

if(ULO_SANITIZE)
  add_compile_options(-fsanitize=${ULO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ULO_SANITIZE})
  # ThreadSanitizer does not model memory fences (-Wtsan on every Asio unit). Asio's fences only
  # surround a handler it runs at once on the calling thread; its hand-overs between threads go
  # through its locks and atomics, which the checker sees.
  if(ULO_SANITIZE MATCHES "thread")
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()

# Defines a module library with the shared settings:
#   ulo_module(name SOURCES ... DEPS ... PRIVATE_DEPS ... EXTRA_HEADERS ...)
# A module without sources is header-only. A module owns its folder (and EXTRA_HEADERS, paths
# under src/); its files may include only its own headers and those of the modules it lists in
# DEPS or PRIVATE_DEPS (and of theirs, through them). The configure step checks this once every
# module is known and fails on an include of anything else (ulo_check_module_includes).
function(ulo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS;EXTRA_HEADERS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ulo_warnings ${M_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  # The files the check reads: the sources, their headers beside them, and for a header-only
  # module every header of its folder.
  set(scan)
  foreach(src ${M_SOURCES})
    if(IS_ABSOLUTE ${src})
      continue()  # generated
    endif()
    list(APPEND scan ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    string(REGEX REPLACE "\\.(cpp|c)$" ".hpp" hdr ${src})
    if(NOT hdr STREQUAL src AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${hdr})
      list(APPEND scan ${CMAKE_CURRENT_SOURCE_DIR}/${hdr})
    endif()
  endforeach()
  if(NOT M_SOURCES)
    file(GLOB hdrs ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
    list(APPEND scan ${hdrs})
  endif()
  foreach(h ${M_EXTRA_HEADERS})
    list(APPEND scan ${PROJECT_SOURCE_DIR}/src/${h})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ULO_MODULES ${name})
  set_property(GLOBAL PROPERTY ULO_MODULE_OWNS_${name} ${folder} ${M_EXTRA_HEADERS})
  set_property(GLOBAL PROPERTY ULO_MODULE_SCAN_${name} ${scan})
  set_property(GLOBAL PROPERTY ULO_MODULE_DEPS_${name} ${M_DEPS} ${M_PRIVATE_DEPS})
endfunction()

# The module that owns `path` (under src/): the longest folder or extra header that names it.
function(_ulo_owner path out)
  get_property(modules GLOBAL PROPERTY ULO_MODULES)
  set(best "")
  set(best_len 0)
  foreach(m ${modules})
    get_property(owns GLOBAL PROPERTY ULO_MODULE_OWNS_${m})
    foreach(o ${owns})
      string(LENGTH "${o}/" n)
      string(SUBSTRING "${path}/" 0 ${n} head)
      if((path STREQUAL o OR head STREQUAL "${o}/") AND n GREATER best_len)
        set(best ${m})
        set(best_len ${n})
      endif()
    endforeach()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Fails the configure step when a module includes a header of a module it does not depend on.
# Folders shared by modules (platform, lib/watch) count as one owner's:
# the check then only knows the folder, not the module.
function(ulo_check_module_includes)
  get_property(modules GLOBAL PROPERTY ULO_MODULES)
  set(faults)
  foreach(m ${modules})
    # The modules `m` reaches through its dependencies.
    set(reach ${m})
    set(todo ${m})
    while(todo)
      list(POP_FRONT todo t)
      get_property(deps GLOBAL PROPERTY ULO_MODULE_DEPS_${t})
      foreach(d ${deps})
        if(d IN_LIST modules AND NOT d IN_LIST reach)
          list(APPEND reach ${d})
          list(APPEND todo ${d})
        endif()
      endforeach()
    endwhile()
    set(folders)
    foreach(r ${reach})
      get_property(owns GLOBAL PROPERTY ULO_MODULE_OWNS_${r})
      list(APPEND folders ${owns})
    endforeach()
    get_property(scan GLOBAL PROPERTY ULO_MODULE_SCAN_${m})
    foreach(f ${scan})
      file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
      foreach(inc ${includes})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" target "${inc}")
        set(ok FALSE)
        foreach(o ${folders})
          string(LENGTH "${o}/" n)
          string(SUBSTRING "${target}" 0 ${n} head)
          if(target STREQUAL o OR head STREQUAL "${o}/")
            set(ok TRUE)
            break()
          endif()
        endforeach()
        if(NOT ok)
          _ulo_owner(${target} owner)
          if(owner STREQUAL "")
            continue()  # a header of no module (the check of the layering table finds those)
          endif()
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
          list(APPEND faults "${rel} includes \"${target}\" of ${owner}, which ${m} does not list in its DEPS")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "modules include what they do not depend on:\n  ${text}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ulo_check_module_includes)

# The tests' units keep line tables only: full debug info was about a fifth of a test unit's
# compile time, and nothing reads more than file and line from a test program (the sanitizer
# builds, Debug, keep -g; the program's own units keep it too). They are optimised less than the
# program (-O1: a third less compile time; the code under test is the libraries', still -O2).
# -pthread everywhere: the desktop libraries' flags bring it (it defines _REENTRANT), and a
# precompiled header is only taken by units whose predefined macros match its own.
# At -O1 g++ 12 reports moves of short std::strings as out of bounds (its array-bounds and
# stringop checks (overflow, overread) see the small-string buffer without the size test that guards it), so those two
# checks are off for the test units there; the program's own units keep them.
add_library(ulo_test_flags INTERFACE)
target_compile_options(ulo_test_flags INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1> $<$<CONFIG:RelWithDebInfo>:-O1>
  $<$<AND:$<CONFIG:RelWithDebInfo>,$<CXX_COMPILER_ID:GNU>>:-Wno-array-bounds>
  $<$<AND:$<CONFIG:RelWithDebInfo>,$<CXX_COMPILER_ID:GNU>>:-Wno-stringop-overflow>
  $<$<AND:$<CONFIG:RelWithDebInfo>,$<CXX_COMPILER_ID:GNU>>:-Wno-stringop-overread> -pthread
  "$<$<COMPILE_LANGUAGE:CXX>:${ulo_unity_cxx_flags}>")

# The tests' heavy headers (GoogleTest, JSON, fmt, the standard library) are parsed once for all
# test units: tests/CMakeLists.txt precompiles them (ulo_test_pch) and every test unit takes them.
option(ULO_PCH "Precompile the heavy headers that the test units include" ON)

# Defines a GoogleTest executable registered with ctest: ulo_test(name SOURCES ... DEPS ...)
function(ulo_test name)
  # SERIAL: the test needs the display to itself (it moves the pointer, say), so it runs alone.
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock ulo_warnings ulo_test_flags ulo_test_main)
  if(ULO_PCH)
    target_precompile_headers(${name} REUSE_FROM ulo_test_pch)
  endif()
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
