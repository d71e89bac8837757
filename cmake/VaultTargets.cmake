# Helpers shared by every area of the tree.

macro(vault_add_area dir)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endmacro()

# Our own code builds with warnings as errors.
# (The clang fuzz build warns differently; there warnings stay warnings.)
function(vault_warnings target)
  if(VAULT_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    return()
  endif()
  # g++ 12 at -O3 reports stringop-overflow/-overread on bounds it cannot follow
  # through inlined codecs, and array-bounds, restrict and maybe-uninitialized
  # inside the standard library's vectors and strings; they stay warnings there
  # rather than failing Release builds.
  set(optimized "$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>")
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-error=stringop-overflow>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-error=stringop-overread>
    $<${optimized}:-Wno-error=array-bounds>
    $<${optimized}:-Wno-error=restrict>
    $<${optimized}:-Wno-error=maybe-uninitialized>)
endfunction()

# The precompiled header the sanitizer builds' test programs share. Its owner
# is a program of its own, compiled with a test program's options (-fPIE, -O0):
# a header made with other options is refused.
function(vault_test_pch)
  if(TARGET vault_test_pch)
    return()
  endif()
  add_executable(vault_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  vault_warnings(vault_test_pch)
  target_link_libraries(vault_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_compile_options(vault_test_pch PRIVATE -O0 ${VAULT_TEST_UBSAN_OPTIONS})
  target_precompile_headers(vault_test_pch PRIVATE <gtest/gtest.h> <algorithm> <atomic> <chrono>
    <cstdint> <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <set> <sstream> <string>
    <thread> <vector>)
endfunction()

# vault_gtest(NAME <name> LABELS <l...> SOURCES <src...> LIBS <lib...> [NAMED_PARAMETERS])
# One GoogleTest executable whose cases become CTest tests carrying the labels.
# NAMED_PARAMETERS: its parameterized cases are named by their own name
# generators; their CTest names then leave out the printed parameter, which
# holds spaces (ctest's cost file cannot name such a test) and, for a struct,
# its padding or pointers (a name that changes from run to run).
function(vault_gtest)
  cmake_parse_arguments(T "NAMED_PARAMETERS" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  # Test discovery keeps only the first of several labels; ctest's -L is a
  # regular expression, so one label such as "quillon.pool" also answers to
  # "quillon".
  list(LENGTH T_LABELS _nlabels)
  if(_nlabels GREATER 1)
    message(FATAL_ERROR "vault_gtest(${T_NAME}): one label, not ${T_LABELS}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  vault_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # In the sanitizer builds, test bodies (long runs of gtest assertions, each
  # instrumented) are not optimized: they compile in a fifth less time than
  # at -Og, while the code under test keeps -O1.
  if(VAULT_SANITIZE OR VAULT_TSAN)
    target_compile_options(${T_NAME} PRIVATE -O0 ${VAULT_TEST_UBSAN_OPTIONS})
    if(VAULT_SANITIZE)
      target_sources(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_defaults.cpp)
    endif()
    # Most of a test file's compile time goes to the inline functions of
    # GoogleTest and the standard library that every file emits again: built
    # as one unit, a program's files emit them once (a quarter of the time).
    # A file whose internal names clash with a sibling's is left out
    # (SKIP_UNITY_BUILD_INCLUSION in its directory).
    if(VAULT_UNITY_TESTS)
      set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    endif()
    # The standard library and GoogleTest headers, parsed once for all programs
    # (C++ only: the shared header has no C side).
    set(_c_sources ${T_SOURCES})
    list(FILTER _c_sources INCLUDE REGEX "\\.c$")
    if(VAULT_TEST_PCH AND NOT _c_sources)
      vault_test_pch()
      target_precompile_headers(${T_NAME} REUSE_FROM vault_test_pch)
    endif()
  endif()
  # A ThreadSanitizer build given the labels it runs builds no other test program.
  if(VAULT_TSAN AND VAULT_TSAN_LABELS)
    set(_runs FALSE)
    foreach(_label IN LISTS T_LABELS)
      if(_label MATCHES "${VAULT_TSAN_LABELS}")
        set(_runs TRUE)
      endif()
    endforeach()
    if(NOT _runs)
      set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      return()
    endif()
  endif()
  set(_values)
  if(T_NAMED_PARAMETERS)
    set(_values NO_PRETTY_VALUES)
  endif()
  gtest_discover_tests(${T_NAME} ${_values}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# vault_test_program(<target> <definition> <program>): a program the tests
# run, as a target to link: its path as <definition>, and the
# program built before the tests that run it.
function(vault_test_program name definition program)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE vault_test_support)
  target_compile_definitions(${name} INTERFACE ${definition}="$<TARGET_FILE:${program}>")
  add_dependencies(${name} ${program})
endfunction()

# The support libraries of the test suites (tests/support), the Lodestar
# client's part once the client is there. The full build adds them before the
# suites; builds that take single suites (ThreadSanitizer) call this in each.
macro(vault_test_support)
  if(NOT TARGET vault_test_support)
    add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_BINARY_DIR}/tests/support)
  endif()
  if(TARGET lodestar_client AND NOT TARGET lodestar_test_support)
    add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/lodestar ${CMAKE_BINARY_DIR}/tests/support/lodestar)
  endif()
endmacro()

# Our shared libraries bind their own calls to their own functions at link
# time: the loader then resolves (and the process faults in) far fewer
# symbol relocations at every start. Exports are unchanged; nothing of ours
# interposes these functions. -O1 gives the loader a tighter symbol hash.
function(vault_shared_library_links target)
  target_link_options(${target} PRIVATE LINKER:-O1 LINKER:-Bsymbolic-functions)
  vault_runtime_links(${target})
endfunction()

# The C++ runtime, libgcc, LZO and Boost.Context linked into each of our
# shared libraries and tools rather than loaded as shared libraries of their
# own: loading libstdc++ (thousands of symbol relocations, its own
# initialisation) and the three others costs a start of vaultctl about as
# much as all of our own libraries do. Every copy stays hidden, so nothing
# is exported that was not before; our libraries meet only through C calls,
# and no exception crosses from one to another. The sanitizer, ThreadSanitizer
# and fuzz builds keep the shared runtime their instrumentation expects.
set(VAULT_STATIC_RUNTIME_DEFAULT ON)
if(VAULT_SANITIZE OR VAULT_TSAN OR VAULT_FUZZ)
  set(VAULT_STATIC_RUNTIME_DEFAULT OFF)
endif()
option(VAULT_STATIC_RUNTIME "Link the C++ runtime, LZO and Boost.Context into our libraries and tools"
  ${VAULT_STATIC_RUNTIME_DEFAULT})

function(vault_runtime_links target)
  if(NOT VAULT_STATIC_RUNTIME)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE
      LINKER:--exclude-libs=libstdc++.a:libgcc.a:libgcc_eh.a:liblzo2.a:libboost_context.a)
  endif()
endfunction()

# Libraries a program must load although the linker sees no strong use of
# them (the support library refers to the storage backends weakly): linked
# with $<LINK_LIBRARY:VAULT_KEEP,...>, while the rest of the link line drops
# what the program does not use (libm, which nothing of ours calls).
set(CMAKE_LINK_LIBRARY_USING_VAULT_KEEP "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_VAULT_KEEP_SUPPORTED TRUE)

# Keeps the storage backends built as libraries of their own on TARGET's link
# line (SCOPE: PUBLIC, PRIVATE or INTERFACE).
function(vault_keep_backends target scope)
  foreach(_backend cirro_client quillon_redadediz)
    if(TARGET ${_backend})
      target_link_libraries(${target} ${scope} "$<LINK_LIBRARY:VAULT_KEEP,${_backend}>")
    endif()
  endforeach()
endfunction()
