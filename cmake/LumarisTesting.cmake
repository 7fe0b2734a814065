include(CTest)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# One test executable per component: every *.cpp under the component's tests/ folder.
# Each test case becomes its own CTest entry, discovered when the tests run.
# CUSTOM_MAIN: one of LIBRARIES provides main() (for example to create the Qt application first).
function(lumaris_add_component_tests component)
  cmake_parse_arguments(ARG "CUSTOM_MAIN" "" "LIBRARIES;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT BUILD_TESTING)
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
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${component};${ARG_LABELS}" ENVIRONMENT "${ARG_ENVIRONMENT}" TIMEOUT 300)
endfunction()
