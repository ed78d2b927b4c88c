# Runs as `cmake -P`: installs BUILD_DIR into a fresh prefix, checks what was installed, then
# builds the host program against the installed copy (find_package and pkg-config) and runs it.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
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

# A host project through find_package(orvane).
file(COPY ${CONSUMER_DIR}/CMakeLists.txt ${HOST_SOURCE} DESTINATION ${work}/host)
run(${CMAKE_COMMAND} -S ${work}/host -B ${work}/host-build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${FLAGS}
    -DCMAKE_EXE_LINKER_FLAGS=${FLAGS} -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
run(${CMAKE_COMMAND} --build ${work}/host-build)
file(READ ${work}/host-build/compile_commands.json commands)
foreach(tree ${SOURCE_DIR} ${BUILD_DIR})
  string(FIND "${commands}" "${tree}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the host's compilation reaches into ${tree}:\n${commands}")
  endif()
endforeach()
run(${work}/host-build/host_program)

# The same host through orvane.pc.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
                        pkg-config --cflags --libs orvane
  RESULT_VARIABLE status OUTPUT_VARIABLE pc_flags ERROR_VARIABLE pc_error OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config orvane failed: ${pc_error}")
endif()
foreach(tree ${SOURCE_DIR} ${BUILD_DIR})
  string(FIND "${pc_flags}" "${tree}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "orvane.pc reaches into ${tree}: ${pc_flags}")
  endif()
endforeach()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
run(${CXX} -std=c++20 ${flags} ${work}/host/host_program.cpp ${pc_flags} -Wl,-rpath,${prefix}/${LIBDIR}
    -o ${work}/host_program_pc)
run(${work}/host_program_pc)

file(REMOVE_RECURSE ${work})
