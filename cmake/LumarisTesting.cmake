include(CTest)
if(BUILD_TESTING AND NOT LUMARIS_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# An Xvfb server of a test's own, on a display number it picks (XvfbServer in testing/); tests that
# use one carry the label "xvfb" and skip when Xvfb is missing.
set(LUMARIS_TESTING_DIR "${CMAKE_CURRENT_LIST_DIR}/testing")
add_library(lumaris_xvfb_testing INTERFACE)
target_include_directories(lumaris_xvfb_testing INTERFACE "${CMAKE_CURRENT_LIST_DIR}/testing")

# A network namespace of a test's own (OwnNetworkNamespace in testing/), for the tests labelled
# "netns"; they skip without root.
add_library(lumaris_netns_testing INTERFACE)
target_include_directories(lumaris_netns_testing INTERFACE "${CMAKE_CURRENT_LIST_DIR}/testing")

# A scripted double of the local capture service on loopback (ScriptedCaptureService in testing/),
# for the capture-service clients of App and of the native library.
find_package(nlohmann_json 3 REQUIRED)
add_library(lumaris_capture_service_testing INTERFACE)
target_include_directories(lumaris_capture_service_testing INTERFACE "${CMAKE_CURRENT_LIST_DIR}/testing")
target_link_libraries(lumaris_capture_service_testing INTERFACE nlohmann_json::nlohmann_json)

# Opus packets of a test tone (OpusTone in testing/), for the tests of GameStream audio.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TESTING_OPUS REQUIRED IMPORTED_TARGET GLOBAL opus)
add_library(lumaris_opus_testing INTERFACE)
target_include_directories(lumaris_opus_testing INTERFACE "${CMAKE_CURRENT_LIST_DIR}/testing")
target_link_libraries(lumaris_opus_testing INTERFACE PkgConfig::TESTING_OPUS)

# One test executable per component: every *.cpp under the component's tests/ folder.
# Each test suite becomes its own CTest entry, discovered when the tests run (see
# lumaris_discover_tests); PER_CASE makes one entry per test case instead.
# NAME and DIRECTORY make a further executable from another folder, for tests that need
# a facility (root, a network namespace) and carry LABELS that say so.
# CUSTOM_MAIN: one of LIBRARIES provides main() (for example to create the Qt application first).
# FIXED_PORT_TESTS: a GoogleTest filter for the cases that listen on a fixed port; they are labelled
# "fixed_port" and never run at the same time as each other.
# SKIPPABLE_TESTS: the cases that can skip (no root, a missing tool or window manager) in a suite
# whose other cases run, as a GoogleTest filter without negative patterns; each gets a CTest entry
# of its own, so that its skip shows (see lumaris_discover_tests).
# ENVIRONMENT takes one variable.
function(lumaris_add_component_tests component)
  cmake_parse_arguments(ARG "CUSTOM_MAIN;PER_CASE;LONG_RUNNING;SERIAL" "NAME;DIRECTORY;FIXED_PORT_TESTS;SKIPPABLE_TESTS"
    "LIBRARIES;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT BUILD_TESTING OR LUMARIS_FUZZ)
    return()
  endif()
  if(NOT ARG_DIRECTORY)
    set(ARG_DIRECTORY tests)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIRECTORY}/*.cpp")
  if(NOT test_sources)
    return()
  endif()
  set(target "${component}_tests")
  if(ARG_NAME)
    set(target "${ARG_NAME}")
  endif()
  add_executable(${target} ${test_sources})
  lumaris_add_leak_suppressions(${target})
  lumaris_add_test_process_support(${target})
  set(gtest_main GTest::gtest_main)
  if(ARG_CUSTOM_MAIN)
    set(gtest_main "")
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock ${gtest_main} lumaris_common)
  list(LENGTH ARG_ENVIRONMENT environment_count)
  if(environment_count GREATER 1)
    message(FATAL_ERROR "lumaris_add_component_tests(${component}): ENVIRONMENT takes one variable")
  endif()
  set(discovery ENVIRONMENT "${ARG_ENVIRONMENT}")
  if(ARG_PER_CASE)
    list(APPEND discovery PER_CASE)
  endif()
  if(ARG_LONG_RUNNING)
    list(APPEND discovery LONG_RUNNING)
  endif()
  if(ARG_SERIAL)
    list(APPEND discovery SERIAL)
  endif()
  if(ARG_SKIPPABLE_TESTS)
    list(APPEND discovery SKIPPABLE "${ARG_SKIPPABLE_TESTS}")
  endif()
  if(ARG_FIXED_PORT_TESTS)
    lumaris_discover_tests(${target} ${discovery} FILTER "${ARG_FIXED_PORT_TESTS}" SCRIPT _fixed_port
      RESOURCE_LOCK fixed_port LABELS ${component} ${ARG_LABELS} fixed_port)
    lumaris_discover_tests(${target} ${discovery} FILTER "-${ARG_FIXED_PORT_TESTS}"
      LABELS ${component} ${ARG_LABELS})
  else()
    lumaris_discover_tests(${target} ${discovery} LABELS ${component} ${ARG_LABELS})
  endif()
endfunction()

# Known leaks of third-party libraries, for test programs built with the sanitizers.
function(lumaris_add_leak_suppressions target)
  if(LUMARIS_SANITIZE)
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/lsan_suppressions.cpp")
  endif()
endfunction()

# What every test program's process does besides its tests, compiled once for all of them: it
# prints where it stands (its running test, its threads' stacks) shortly before CTest would kill it
# at its time limit, it names the cases that skipped beside passed ones, it keeps libdbus from
# starting a session bus of its own, and it keeps OpenSSL's state until the process ends.
if(BUILD_TESTING AND NOT LUMARIS_FUZZ)
  find_package(OpenSSL 3 REQUIRED)
  add_library(lumaris_test_process OBJECT
    "${LUMARIS_TESTING_DIR}/hang_report.cpp"
    "${LUMARIS_TESTING_DIR}/hidden_skip_check.cpp"
    "${LUMARIS_TESTING_DIR}/no_session_bus.cpp"
    "${LUMARIS_TESTING_DIR}/openssl_state_kept.cpp")
  target_link_libraries(lumaris_test_process PRIVATE GTest::gtest lumaris_common OpenSSL::Crypto)
endif()
function(lumaris_add_test_process_support target)
  target_link_libraries(${target} PRIVATE lumaris_test_process OpenSSL::Crypto)
endfunction()

# CTest entries for a GoogleTest program, listed when CTest starts: one process per test suite,
# since every process pays a second of sanitizer start-up and leak check. PER_CASE gives each test
# case a process of its own, for programs whose cases each need a fresh process. FILTER is a
# GoogleTest filter; SCRIPT names the listing when a program has more than one. LONG_RUNNING starts
# the program's tests before the others, so that a parallel run does not end on one of them alone.
# SERIAL runs each of them with no other test beside it. SKIPPABLE is a GoogleTest filter of the
# cases that can skip while the rest of their suite runs: each gets an entry of its own, since an
# entry is either skipped or not, and one that passed the others would hide the skip. A skip
# beside a passed case fails its entry, so that a case that can skip and is not named here shows.
function(lumaris_discover_tests target)
  cmake_parse_arguments(ARG "PER_CASE;LONG_RUNNING;SERIAL" "FILTER;SCRIPT;RESOURCE_LOCK;TIMEOUT;SKIPPABLE"
    "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_FILTER)
    set(ARG_FILTER "*")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(per_case FALSE)
  if(ARG_PER_CASE)
    set(per_case TRUE)
  endif()
  set(cost 0)
  if(ARG_LONG_RUNNING)
    set(cost 1000)
  endif()
  set(run_serial FALSE)
  if(ARG_SERIAL)
    set(run_serial TRUE)
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}${ARG_SCRIPT}_tests.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT
"set(executable [==[$<TARGET_FILE:${target}>]==])
set(working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(filter [==[${ARG_FILTER}]==])
set(skippable [==[${ARG_SKIPPABLE}]==])
set(per_case ${per_case})
set(timeout ${ARG_TIMEOUT})
set(cost ${cost})
set(run_serial ${run_serial})
set(labels [==[${ARG_LABELS}]==])
set(environment [==[${ARG_ENVIRONMENT}]==])
set(resource_lock [==[${ARG_RESOURCE_LOCK}]==])
include([==[${LUMARIS_TESTING_DIR}/add_gtest_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# Fuzz targets: every tests/fuzz/*.cpp defines LLVMFuzzerTestOneInput. In the fuzz build
# (clang, libFuzzer) each runs for SECONDS from its seed corpus tests/fuzz/corpus/<name>/;
# in the ordinary build each is linked with a replay driver that runs its seed corpus once,
# so the targets keep compiling and the seeds stay regression tests.
# TARGET_SECONDS takes name=seconds pairs for targets that need a different budget; INCLUDES are
# directories of the component's own headers that the targets reach.
function(lumaris_add_fuzz_targets component)
  cmake_parse_arguments(ARG "" "SECONDS" "LIBRARIES;TARGET_SECONDS;INCLUDES" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 8)
  endif()
  file(GLOB fuzz_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/*.cpp")
  foreach(source IN LISTS fuzz_sources)
    get_filename_component(name "${source}" NAME_WE)
    set(target "fuzz_${name}")
    set(seconds ${ARG_SECONDS})
    foreach(pair IN LISTS ARG_TARGET_SECONDS)
      if(pair MATCHES "^${name}=([0-9]+)$")
        set(seconds ${CMAKE_MATCH_1})
      endif()
    endforeach()
    set(seeds "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/${name}")
    file(MAKE_DIRECTORY "${seeds}")
    if(LUMARIS_FUZZ)
      # The fuzz build makes only the targets and what they link: not the shared library.
      if(NOT TARGET lumaris_fuzz_targets)
        add_custom_target(lumaris_fuzz_targets)
      endif()
      add_executable(${target} "${source}")
      add_dependencies(lumaris_fuzz_targets ${target})
      target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
      target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} lumaris_common)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      set(work_corpus "${CMAKE_CURRENT_BINARY_DIR}/fuzz_corpus/${name}")
      file(MAKE_DIRECTORY "${work_corpus}")
      add_test(NAME ${target}
        COMMAND ${target} -max_total_time=${seconds} -timeout=10 -rss_limit_mb=2048
                "${work_corpus}" "${seeds}")
      set_tests_properties(${target} PROPERTIES LABELS "fuzz;${component}" TIMEOUT ${seconds}0)
    else()
      add_executable(${target} "${source}" "${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp")
      target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
      target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} lumaris_common)
      add_test(NAME ${target} COMMAND ${target} "${seeds}")
      set_tests_properties(${target} PROPERTIES LABELS "fuzz_replay;${component}")
    endif()
  endforeach()
endfunction()
