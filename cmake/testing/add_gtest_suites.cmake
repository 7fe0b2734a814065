# Runs inside CTest: lists a GoogleTest program's cases and adds one CTest test per suite (or per
# case when per_case is set, and for each case that `skippable` names). The including file sets
# executable, working_directory, filter, skippable, per_case, timeout, cost, run_serial, labels,
# environment and resource_lock.
if(NOT EXISTS "${executable}")
  message(WARNING "Test program not built: ${executable}")
  add_test("${executable}_NOT_BUILT" "${executable}")
  return()
endif()

execute_process(
  COMMAND "${executable}" --gtest_list_tests "--gtest_filter=${filter}"
  WORKING_DIRECTORY "${working_directory}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_result)
if(NOT listing_result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${executable} failed (${listing_result}):\n${listing}\n${listing_errors}")
endif()

# Comments after a name ("# GetParam() = ...") may hold any character, list separators included.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " +#.*$" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_of_${suite} "")
  elseif(suite AND line MATCHES "^  ([^ ]+)$")
    list(APPEND cases_of_${suite} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

# A suite whose every test skipped (no root, no Xvfb, a missing tool) is reported as skipped, not
# as passed. CTest takes a match of this expression over the exit status, so it matches only
# GoogleTest's summary of such a run as the very end of the output: a failed test's list, a
# sanitizer's report or anything else printed after it keeps the exit status in charge.
set(_lumaris_all_skipped
  "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]+\n)+$")

# The cases that can skip while their suite's others run, as a regular expression of their names.
set(skippable_expression "")
if(skippable)
  string(REPLACE ":" ";" patterns "${skippable}")
  set(expressions "")
  foreach(pattern IN LISTS patterns)
    string(REPLACE "." "\\." pattern "${pattern}")
    string(REPLACE "*" ".*" pattern "${pattern}")
    string(REPLACE "?" "." pattern "${pattern}")
    list(APPEND expressions "${pattern}")
  endforeach()
  list(JOIN expressions "|" skippable_expression)
  set(skippable_expression "^(${skippable_expression})$")
endif()

# What the test programs print when a case skipped in a process whose other cases passed (see
# cmake/testing/hidden_skip_check.cpp).
set(_lumaris_hidden_skip "\\[ HIDDEN SKIP \\]")

function(_lumaris_add_listed_test name gtest_filter)
  add_test("${name}" "${executable}" "--gtest_filter=${gtest_filter}")
  set_tests_properties("${name}" PROPERTIES
    WORKING_DIRECTORY "${working_directory}"
    TIMEOUT "${timeout}"
    COST "${cost}"
    RUN_SERIAL "${run_serial}"
    LABELS "${labels}"
    SKIP_REGULAR_EXPRESSION "${_lumaris_all_skipped}"
    FAIL_REGULAR_EXPRESSION "${_lumaris_hidden_skip}")
  set(test_environment ${environment} "LUMARIS_TEST_TIME_LIMIT=${timeout}")
  set_tests_properties("${name}" PROPERTIES ENVIRONMENT "${test_environment}")
  if(resource_lock)
    set_tests_properties("${name}" PROPERTIES RESOURCE_LOCK "${resource_lock}")
  endif()
endfunction()

foreach(suite IN LISTS suites)
  set(shared "")
  foreach(test_case IN LISTS cases_of_${suite})
    if(per_case OR (skippable_expression AND test_case MATCHES "${skippable_expression}"))
      _lumaris_add_listed_test("${test_case}" "${test_case}")
    else()
      list(APPEND shared "${test_case}")
    endif()
  endforeach()
  if(shared)
    list(JOIN shared ":" suite_filter)
    _lumaris_add_listed_test("${suite}" "${suite_filter}")
  endif()
endforeach()
