# Build helpers shared by every directory of the project.

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/Windows.cmake)
else()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(XMLSEC REQUIRED IMPORTED_TARGET xmlsec1-openssl)
# Debian builds cpp-httplib as a shared library with OpenSSL, zlib and brotli;
# its Cflags carry the matching defines, which change the classes' layout.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# Sanitizer and fuzzing builds compile at -Og (clang: -O1) with line tables
# only (-g1): the same checks, reports keep function names, files and lines
# (no local variables), and GCC compiles the instrumented code in about a
# third of the time of -O2 -g (given after the build type's flags, these win).
set(KORVANA_SANITIZE_OPT -Og -g1 CACHE STRING "Optimisation and debug-info flags of sanitizer and fuzzing builds")
if(KORVANA_SANITIZE)
  string(REPLACE "," ";" _san_list "${KORVANA_SANITIZE}")
  set(_san_flags "-fsanitize=${KORVANA_SANITIZE}" -fno-omit-frame-pointer)
  if("undefined" IN_LIST _san_list)
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags} ${KORVANA_SANITIZE_OPT})
  add_link_options(-fsanitize=${KORVANA_SANITIZE})
  add_compile_definitions(KORVANA_SANITIZER_BUILD=1)
endif()

# Warnings for the project's own code (not for third-party headers, which
# come in as system includes). They are errors only where CI asks for it
# (scripts/test.sh): another compiler or another build type may warn where
# this one does not, and must still build the agent.
option(KORVANA_WERROR "Treat warnings in the project's own code as errors (CI)" OFF)
set(KORVANA_WARNINGS -Wall -Wextra)
if(KORVANA_WERROR)
  list(APPEND KORVANA_WARNINGS -Werror)
endif()
# GCC 12 (Debian's g++ and the mingw-w64 cross compiler) reports false
# overlaps in std::string's copies once it inlines them at -O2/-O3 (GCC bug
# 105329, fixed in GCC 13).
if(WIN32 OR (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
             AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
  list(APPEND KORVANA_WARNINGS -Wno-restrict)
endif()
# A unity build (CMAKE_UNITY_BUILD, used by CI's sanitizer and fuzzing builds
# to compile each library's shared headers once) includes the .cc files, and
# GCC then reads a file-local type inside a class's private part as a header
# fault.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KORVANA_WARNINGS -Wno-subobject-linkage)
endif()
if(KORVANA_SANITIZE)
  # GCC's flow analysis gives false positives on sanitizer-instrumented code
  # (std::regex, std::function); these stay warnings in the ordinary build.
  list(APPEND KORVANA_WARNINGS -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds
       -Wno-null-dereference)
endif()

# The fuzzing build (clang) instruments every library for coverage; the fuzz
# targets themselves link libFuzzer's driver.
if(KORVANA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer ${KORVANA_SANITIZE_OPT})
  add_link_options(-fsanitize=address,undefined)
  set(KORVANA_WARNINGS -Wall -Wextra)
endif()

# Paths fixed at build time.
set(KORVANA_SOURCE_ROOT "${CMAKE_SOURCE_DIR}")

# korvana_alone_in_unity(SOURCE ...): in a Windows unity build, the files
# that include the Windows headers compile alone: <windows.h> defines macros
# (ReplaceFile, CreateFile, min, ...) that would rename what a later file of
# the same compilation declares.
# korvana_windows_first(TARGET): in a Windows unity build, each compilation
# of TARGET starts with the Windows headers, so that every file in it sees
# their macros alike (the Windows spdlog, header-only, includes <windows.h>:
# without this, a file after one that logs would call Env::ReplaceFileW
# while the class, declared before, has ReplaceFile).
function(korvana_windows_first target)
  if(WIN32 AND CMAKE_UNITY_BUILD)
    set_property(TARGET ${target} PROPERTY UNITY_BUILD_CODE_BEFORE_INCLUDE
                 "#include <winsock2.h>\n#include <windows.h>")
  endif()
endfunction()

function(korvana_alone_in_unity)
  if(NOT (WIN32 AND CMAKE_UNITY_BUILD))
    return()
  endif()
  foreach(_src IN LISTS ARGN)
    get_filename_component(_path "${_src}" ABSOLUTE)
    if(_path MATCHES "\\.(cc|cpp)$" AND EXISTS "${_path}")
      file(STRINGS "${_path}" _win REGEX "#include (<(windows|winsock2|ws2tcpip|shlobj|shellapi|winspool|aclapi|sddl|lmcons)\\.h>|\"[a-z_/]*_win\\.h\")")
      if(_win)
        set_source_files_properties("${_src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# korvana_library(NAME SOURCES ... [LIBS ...] [WINDOWS_LIBS ...]): a static
# library of project code; WINDOWS_LIBS are linked too in the Windows build.
function(korvana_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;WINDOWS_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  korvana_alone_in_unity(${ARG_SOURCES})
  korvana_windows_first(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KORVANA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(WIN32)
    target_link_libraries(${name} PUBLIC ${ARG_WINDOWS_LIBS})
  endif()
endfunction()

# korvana_system_sources(VAR BASE ...): sets VAR to BASE_win.cc for each BASE
# on Windows and BASE_posix.cc elsewhere, the two halves of code that differs
# by system.
function(korvana_system_sources var)
  if(WIN32)
    set(_suffix _win.cc)
  else()
    set(_suffix _posix.cc)
  endif()
  set(_sources)
  foreach(_base IN LISTS ARGN)
    list(APPEND _sources ${_base}${_suffix})
  endforeach()
  set(${var} ${_sources} PARENT_SCOPE)
endfunction()

# korvana_test_executable(NAME SOURCE ...): an executable of tests or
# benchmarks, compiled like project code, that knows where the source tree and
# the build tree are (KORVANA_SOURCE_ROOT, KORVANA_BINARY_DIR).
function(korvana_test_executable name)
  add_executable(${name} ${ARGN})
  korvana_alone_in_unity(${ARGN})
  korvana_windows_first(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KORVANA_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    KORVANA_SOURCE_ROOT="${KORVANA_SOURCE_ROOT}"
    KORVANA_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# korvana_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [COST s] [PROGRAM P]):
# GoogleTest tests run by CTest as the test NAME. Labels: unit (fast, no outside
# process), integration (starts servers or other processes), concurrency (also
# run under ThreadSanitizer), browser, cups, tray, nosan (skipped in sanitizer
# builds), batch (large seeded batches, also nosan: the full suite of the
# ordinary build only). COST, about the seconds the test takes, lets CTest
# start the long tests first on a machine that has not run them before (it
# orders by the times it measured once it has).
# Without PROGRAM the tests are an executable NAME of their own. With PROGRAM,
# several tests of a directory share one executable P: its files compile
# together (a unity build then instantiates the test framework, JSON and the
# HTTP client once for all of them instead of once per test, about half the
# compile time of such tests), and the test NAME runs P with a filter of the
# test suites its own files declare, so that each test still runs, fails and
# is labelled on its own, in a process of its own. A suite declared by the
# files of two tests of one program stops the configuration. (The Windows
# build keeps an executable per test: it builds few of them.)
function(korvana_test name)
  if(NOT KORVANA_TESTS)
    return()
  endif()
  set(_test_args)
  if(WIN32)
    # KORVANA_WINDOWS_TESTS lists NAME or NAME:GTEST_FILTER.
    set(_win ${KORVANA_WINDOWS_TESTS})
    list(FILTER _win INCLUDE REGEX "^${name}(:|$)")
    if(NOT _win)
      return()
    endif()
    string(REGEX REPLACE "^${name}:?" "" _filter "${_win}")
    if(_filter)
      set(_test_args --gtest_filter=${_filter})
    endif()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;COST;PROGRAM" "SOURCES;LIBS;LABELS" ${ARGN})
  if(WIN32 OR NOT ARG_PROGRAM)
    set(ARG_PROGRAM ${name})
  endif()
  if(NOT TARGET ${ARG_PROGRAM})
    korvana_test_executable(${ARG_PROGRAM} ${ARG_SOURCES})
    target_link_libraries(${ARG_PROGRAM} PRIVATE korvana_testing GTest::gtest GTest::gmock
                          GTest::gtest_main)
  else()
    target_sources(${ARG_PROGRAM} PRIVATE ${ARG_SOURCES})
  endif()
  if(NOT ARG_PROGRAM STREQUAL name)
    _korvana_test_suites(_suites ${ARG_SOURCES})
    if(NOT _suites)
      message(FATAL_ERROR "korvana_test(${name}): no test suite found in ${ARG_SOURCES}")
    endif()
    get_property(_taken TARGET ${ARG_PROGRAM} PROPERTY KORVANA_SUITES)
    set(_patterns)
    foreach(_suite IN LISTS _suites)
      if(_suite IN_LIST _taken)
        message(FATAL_ERROR
                "korvana_test(${name}): suite ${_suite} is declared by another test of ${ARG_PROGRAM}")
      endif()
      # Plain and fixture tests (S.T), typed (S/0.T) and instantiated (P/S.T/0).
      list(APPEND _patterns "${_suite}.*" "${_suite}/*" "*/${_suite}.*")
    endforeach()
    set_property(TARGET ${ARG_PROGRAM} APPEND PROPERTY KORVANA_SUITES ${_suites})
    list(JOIN _patterns ":" _filter)
    set(_test_args --gtest_filter=${_filter})
  endif()
  target_link_libraries(${ARG_PROGRAM} PRIVATE ${ARG_LIBS})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${ARG_PROGRAM} ${_test_args})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_COST)
    set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
  endif()
  set_property(GLOBAL PROPERTY KORVANA_TEST_PROGRAM_${name} ${ARG_PROGRAM})
  set_property(GLOBAL PROPERTY KORVANA_TEST_LABELS_${name} "${ARG_LABELS}")
  set_property(GLOBAL APPEND PROPERTY KORVANA_TESTS ${name})
  if(WIN32)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "KORVANA_TZDATA=${KORVANA_TZDATA_DIR}")
  endif()
endfunction()

# korvana_test_program(VAR NAME): sets VAR to the executable that runs the
# korvana_test NAME (NAME itself, or the PROGRAM it shares); empty when the
# test is not built here.
function(korvana_test_program var name)
  get_property(_program GLOBAL PROPERTY KORVANA_TEST_PROGRAM_${name})
  set(${var} "${_program}" PARENT_SCOPE)
endfunction()

# _korvana_test_suites(VAR SOURCE ...): the GoogleTest suites the files declare
# (TEST, TEST_F, TEST_P, TYPED_TEST, TYPED_TEST_P at the start of a line).
function(_korvana_test_suites var)
  set(_suites)
  foreach(_src IN LISTS ARGN)
    get_filename_component(_path "${_src}" ABSOLUTE)
    file(STRINGS "${_path}" _lines
         REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t]*[A-Za-z0-9_]+[ \t]*,")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*[A-Z_]+\\([ \t]*([A-Za-z0-9_]+).*" "\\1" _suite "${_line}")
      list(APPEND _suites ${_suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _suites)
  set(${var} ${_suites} PARENT_SCOPE)
endfunction()

# korvana_benchmark(NAME SOURCES ... [LIBS ...]): a Google Benchmark executable
# (not run by CTest; scripts/bench.sh runs them).
function(korvana_benchmark name)
  if(NOT KORVANA_BENCHMARKS OR KORVANA_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  korvana_test_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} korvana_testing benchmark::benchmark benchmark::benchmark_main)
endfunction()

# korvana_fuzzer(NAME SOURCES ... [LIBS ...]): a libFuzzer target, built only with
# -DKORVANA_FUZZ=ON and clang. scripts/test.sh runs each for a bounded time.
function(korvana_fuzzer name)
  if(NOT KORVANA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY KORVANA_FUZZERS "${name}|${ARG_CORPUS}")
endfunction()

# Builds that run only some of the tests build only those (scripts/test.sh):
#   korvana_selected_tests  every korvana_test carrying one of
#                           KORVANA_TEST_LABELS (all tests if empty) and none
#                           of KORVANA_TEST_EXCLUDE_LABELS, with what they link
#                           and the programs they run (their add_dependencies);
#                           the same selection as `ctest -L ... -LE ...`.
#   korvana_fuzzers         every korvana_fuzzer.
# Both are made once every directory has declared its targets.
set(KORVANA_TEST_LABELS "" CACHE STRING "Labels of the tests korvana_selected_tests builds (empty: all)")
set(KORVANA_TEST_EXCLUDE_LABELS "" CACHE STRING "Labels of the tests korvana_selected_tests leaves out")
function(_korvana_selection_targets)
  add_custom_target(korvana_selected_tests)
  get_property(_tests GLOBAL PROPERTY KORVANA_TESTS)
  foreach(_test IN LISTS _tests)
    get_property(_labels GLOBAL PROPERTY KORVANA_TEST_LABELS_${_test})
    get_property(_program GLOBAL PROPERTY KORVANA_TEST_PROGRAM_${_test})
    set(_in FALSE)
    if(NOT KORVANA_TEST_LABELS)
      set(_in TRUE)
    endif()
    foreach(_label IN LISTS _labels)
      if(_label IN_LIST KORVANA_TEST_LABELS)
        set(_in TRUE)
      endif()
    endforeach()
    foreach(_label IN LISTS _labels)
      if(_label IN_LIST KORVANA_TEST_EXCLUDE_LABELS)
        set(_in FALSE)
      endif()
    endforeach()
    if(_in)
      add_dependencies(korvana_selected_tests ${_program})
    endif()
  endforeach()
  add_custom_target(korvana_fuzzers)
  get_property(_fuzzers GLOBAL PROPERTY KORVANA_FUZZERS)
  foreach(_fuzzer IN LISTS _fuzzers)
    string(REGEX REPLACE "[|].*" "" _fuzzer "${_fuzzer}")
    add_dependencies(korvana_fuzzers ${_fuzzer})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _korvana_selection_targets)
