include(CTest)
if(BUILD_TESTING AND NOT LUMARIS_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# One test executable per component: every *.cpp under the component's tests/ folder.
# Each test case becomes its own CTest entry, discovered when the tests run.
# CUSTOM_MAIN: one of LIBRARIES provides main() (for example to create the Qt application first).
# FIXED_PORT_TESTS: a GoogleTest filter for the cases that listen on a fixed port; they are labelled
# "fixed_port" and never run at the same time as each other.
function(lumaris_add_component_tests component)
  cmake_parse_arguments(ARG "CUSTOM_MAIN" "FIXED_PORT_TESTS" "LIBRARIES;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT BUILD_TESTING OR LUMARIS_FUZZ)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT test_sources)
    return()
  endif()
  set(target "${component}_tests")
  add_executable(${target} ${test_sources})
  set(gtest_main GTest::gtest_main)
  if(ARG_CUSTOM_MAIN)
    set(gtest_main "")
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock ${gtest_main} lumaris_common)
  # Labels as a directory property: a list inside gtest_discover_tests' PROPERTIES loses its separators.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${component} ${ARG_LABELS})
  set(filter "*")
  if(ARG_FIXED_PORT_TESTS)
    set(filter "-${ARG_FIXED_PORT_TESTS}")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${ARG_FIXED_PORT_TESTS}"
      PROPERTIES LABELS fixed_port RESOURCE_LOCK fixed_port ENVIRONMENT "${ARG_ENVIRONMENT}" TIMEOUT 300)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "${filter}"
    PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}" TIMEOUT 300)
endfunction()

# Fuzz targets: every tests/fuzz/*.cpp defines LLVMFuzzerTestOneInput. In the fuzz build
# (clang, libFuzzer) each runs for SECONDS from its seed corpus tests/fuzz/corpus/<name>/;
# in the ordinary build each is linked with a replay driver that runs its seed corpus once,
# so the targets keep compiling and the seeds stay regression tests.
# TARGET_SECONDS takes name=seconds pairs for targets that need a different budget.
function(lumaris_add_fuzz_targets component)
  cmake_parse_arguments(ARG "" "SECONDS" "LIBRARIES;TARGET_SECONDS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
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
      add_executable(${target} "${source}")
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
      target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} lumaris_common)
      add_test(NAME ${target} COMMAND ${target} "${seeds}")
      set_tests_properties(${target} PROPERTIES LABELS "fuzz_replay;${component}")
    endif()
  endforeach()
endfunction()
