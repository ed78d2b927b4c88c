# Runs as `cmake -P` with DEMO and WORK: --help (or -h) anywhere among the options, also beside
# options that would be refused or where a value is due, prints the usage on standard output and
# exits 0 without listing, opening or capturing anything.
include(${CMAKE_CURRENT_LIST_DIR}/demo_common.cmake)
set(cases
  "--help"
  "-h"
  "--camera 1 --help"
  "--help --camera 1"
  "--frames=2 -h --control zoom"
  "--camera 1 --format 1920x1080@30:MJPG --help --frames 2"
  "--bogus --help"
  "--control nosuch --help"
  "--camera --help")
demo_begin()
foreach(options ${cases})
  separate_arguments(args UNIX_COMMAND "${options}")
  demo_run(run demo --jpeg ${WORK}/help.jpg ${args})
  demo_expect_status("${options}" "${run_status}" 0)
  if(NOT run_out MATCHES "^usage: orvane-demo ")
    string(APPEND failures "${options}: the usage is not what it printed:\n${run_out}\n")
  endif()
  demo_expect_no_match("${options}" "${run_out}" "Video capture devices|Capturing")
  if(NOT run_err STREQUAL "")
    string(APPEND failures "${options}: standard error:\n${run_err}\n")
  endif()
  if(EXISTS ${WORK}/help.jpg)
    string(APPEND failures "${options}: a frame was written\n")
    file(REMOVE ${WORK}/help.jpg)
  endif()
endforeach()
demo_end()
