# Fuzz targets. Each target is a source file with LLVMFuzzerTestOneInput. With FUZZ=ON (clang)
# it becomes a libFuzzer program of that name; in every build with tests it is also linked with the
# replay driver (fuzz/replay_main.cpp) as NAME_replay, and CTest replays its corpus folders with it.
option(FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Coverage feedback and the sanitizers for everything, so that libFuzzer sees into the code
  # under test; only the fuzz targets link libFuzzer itself. Warnings are policed by the GCC
  # builds; clang's own set must not stop a fuzz build.
  add_compile_options(-Wno-error -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz_targets)
endif()

# add_fuzz_target(NAME SOURCES src... LIBS lib... CORPUS dir...)
function(add_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})  # fuzz/fuzz_check.h
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${name})
  endif()
  if(BUILD_TESTING)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES LABELS "fuzz_replay;${name}_replay" TIMEOUT 600)
  endif()
endfunction()
