# Test and benchmark executables. Each lists its sources; nothing is globbed.

# add_gtest_executable(target SOURCES src... [LIBS lib...] [THREADED])
#
# One GoogleTest executable whose tests CTest runs; each test carries the executable's name as a
# label, and THREADED adds the label "threaded" for code with threads of its own (scripts/test
# builds the target `threaded_tests` and runs `ctest -L threaded` under the thread sanitizer).
function(add_gtest_executable target)
  cmake_parse_arguments(ARG "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${target})
  if(ARG_THREADED)
    # A list cannot pass through the discovery's PROPERTIES, so a script that CTest reads after
    # the discovered tests gives them both labels.
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${script}"
      "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${target};threaded\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    add_dependencies(threaded_tests ${target})
  endif()
endfunction()

# add_bench_executable(target SOURCES src... [LIBS lib...])
function(add_bench_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
