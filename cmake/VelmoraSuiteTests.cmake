# One ctest entry per GoogleTest suite: a suite's tests run in one process, so the process
# start (loading the array engine costs a second or two of CPU) and the suite's fixture
# (SetUpTestSuite: tiny model files, servers) are paid once per suite, not once per test.
# Tests that need a process of their own fork one (see the suites that read a switch once).
# Included by ctest before it runs (like gtest_discover_tests' PRE_TEST mode): the listing is
# read again whenever the binary changed.
#
# An entry is named after its suite (with SUFFIX), runs exactly the suite's tests (filtered by
# FILTER), passes when they all pass, and counts as skipped when every one of them skipped.

function(velmora_suite_tests_impl)
  cmake_parse_arguments(A "" "EXECUTABLE;WORKING_DIR;SUFFIX;FILTER;CTEST_FILE;TIMEOUT_PER_TEST" "ENVIRONMENT;LABELS" ${ARGN})
  set(filter "")
  if(A_FILTER)
    set(filter "--gtest_filter=${A_FILTER}")
  endif()
  # Standard error (where a program of the emulated build names it) shows only if listing fails.
  execute_process(COMMAND "${A_EXECUTABLE}" --gtest_list_tests ${filter}
    WORKING_DIRECTORY "${A_WORKING_DIR}" TIMEOUT 60
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${A_EXECUTABLE} failed (${result}):\n${listing}${errors}")
  endif()
  # Lines "Suite." (with "  # TypeParam = ..." for typed suites), then "  Test" (with
  # "  # GetParam() = ..." for parameterised ones).
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Running main\\(\\)" OR line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^  ")
      string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
      string(MAKE_C_IDENTIFIER "${suite}" key)
      list(APPEND suites "${suite}")
      set(tests_${key} "")
    else()
      string(STRIP "${line}" test)
      string(REGEX REPLACE " +#.*" "" test "${test}")
      list(APPEND tests_${key} "${suite}.${test}")
    endif()
  endforeach()

  # Every test skipped and none failed: gtest's summary ends with the list of skipped tests.
  set(nl "\n")
  set(all_skipped "\\[  PASSED  \\] 0 tests\\.${nl}\\[  SKIPPED \\] [0-9]+ tests?, listed below:${nl}(\\[  SKIPPED \\] [^${nl}]+${nl})+$")
  set(script "")
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(LENGTH tests_${key} count)
    if(count EQUAL 0)
      continue()
    endif()
    list(JOIN tests_${key} ":" selection)
    math(EXPR timeout "${A_TIMEOUT_PER_TEST} * ${count}")
    set(name "${suite}${A_SUFFIX}")
    string(APPEND script "add_test([==[${name}]==] [==[${A_EXECUTABLE}]==] [==[--gtest_filter=${selection}]==])\n")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${A_WORKING_DIR}]==]"
      " TIMEOUT ${timeout} SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==]")
    foreach(property ENVIRONMENT LABELS)
      if(NOT "${A_${property}}" STREQUAL "")
        string(APPEND script " ${property} [==[${A_${property}}]==]")
      endif()
    endforeach()
    string(APPEND script ")\n")
  endforeach()
  file(WRITE "${A_CTEST_FILE}" "${script}")
endfunction()

# velmora_suite_tests(target [FILTER f] [SUFFIX s] [ENVIRONMENT var=value...] [LABELS l...]): at
# configure time, registers the include file that ctest reads.
function(velmora_suite_tests target)
  cmake_parse_arguments(A "" "FILTER;SUFFIX" "ENVIRONMENT;LABELS" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}${A_SUFFIX}")
  set(tests_file "${base}_suites.cmake")
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${tests_file}\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    include(\"${CMAKE_SOURCE_DIR}/cmake/VelmoraSuiteTests.cmake\")\n"
    "    velmora_suite_tests_impl(EXECUTABLE [==[$<TARGET_FILE:${target}>]==]\n"
    "      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==] SUFFIX [==[${A_SUFFIX}]==]\n"
    "      FILTER [==[${A_FILTER}]==] TIMEOUT_PER_TEST 600 CTEST_FILE [==[${tests_file}]==]\n"
    "      ENVIRONMENT [==[${A_ENVIRONMENT}]==] LABELS [==[${A_LABELS}]==])\n"
    "  endif()\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}${A_SUFFIX}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_suites_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_suites_include.cmake")
endfunction()
