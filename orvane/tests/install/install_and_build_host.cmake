# Runs as `cmake -P`: installs BUILD_DIR into a fresh prefix, checks what was installed, then
# builds the host program against the installed copy (find_package and pkg-config) and runs it.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
endfunction()

# Fails when `text` (a host's compile commands or flags) names the source or the build tree.
function(expect_outside_trees text what)
  foreach(tree ${SOURCE_DIR} ${BUILD_DIR})
    string(FIND "${text}" "${tree}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${what} reaches into ${tree}:\n${text}")
    endif()
  endforeach()
endfunction()

execute_process(COMMAND mktemp -d OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR work STREQUAL "")
  message(FATAL_ERROR "no temporary directory")
endif()
set(prefix ${work}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file ${BINDIR}/pondrel ${LIBDIR}/liborvane.so ${LIBDIR}/liborvane_platform.so
        ${LIBDIR}/cmake/orvane/orvaneConfig.cmake ${LIBDIR}/cmake/orvane/orvaneConfigVersion.cmake
        ${LIBDIR}/cmake/orvane/orvaneTargets.cmake ${LIBDIR}/pkgconfig/orvane.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The exported headers are the headers at the top of orvane/, and only those.
file(GLOB_RECURSE installed RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*)
file(GLOB exported RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/orvane/*.h)
list(SORT installed)
list(SORT exported)
if(NOT installed STREQUAL exported)
  message(FATAL_ERROR "installed headers:\n  ${installed}\nexported headers:\n  ${exported}")
endif()

# A host project through find_package(orvane), as C++20 and as C++17 (the exported headers ask
# for no more than C++17).
file(COPY ${CONSUMER_DIR}/CMakeLists.txt ${HOST_SOURCE} DESTINATION ${work}/host)
foreach(standard 20 17)
  set(build ${work}/host-build-${standard})
  run(${CMAKE_COMMAND} -S ${work}/host -B ${build} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=RelWithDebInfo
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${FLAGS}
      -DCMAKE_EXE_LINKER_FLAGS=${FLAGS} -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_STANDARD=${standard})
  run(${CMAKE_COMMAND} --build ${build})
  file(READ ${build}/compile_commands.json commands)
  expect_outside_trees("${commands}" "the host's compilation")
  string(FIND "${commands}" "-std=c++${standard}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the host was not compiled as C++${standard}:\n${commands}")
  endif()
  run(${build}/host_program)
endforeach()

# The same host through orvane.pc. A prefix outside the loader's path needs an rpath or
# LD_LIBRARY_PATH at run time: the C++20 host carries an rpath, the C++17 one is run with
# LD_LIBRARY_PATH.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
                        pkg-config --cflags --libs orvane
  RESULT_VARIABLE status OUTPUT_VARIABLE pc_flags ERROR_VARIABLE pc_error OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config orvane failed: ${pc_error}")
endif()
expect_outside_trees("${pc_flags}" "orvane.pc")
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
run(${CXX} -std=c++20 ${flags} ${work}/host/host_program.cpp ${pc_flags} -Wl,-rpath,${prefix}/${LIBDIR}
    -o ${work}/host_program_pc20)
run(${work}/host_program_pc20)
run(${CXX} -std=c++17 -Wall -Wextra -Wpedantic -Werror ${flags} ${work}/host/host_program.cpp ${pc_flags}
    -o ${work}/host_program_pc17)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${work}/host_program_pc17)

file(REMOVE_RECURSE ${work})
