# Runs as `cmake -P` with DEMO and WORK: the library's own lines about the capture (the camera's
# capabilities and the format it chose) come under the demo's "Capturing" heading, and the format
# they name is the one chosen for the request, not a default chosen before it. The request equal
# to a capture object's default format (640x480 at 30 fps, I420) still gets its frames.
include(${CMAKE_CURRENT_LIST_DIR}/demo_common.cmake)
# Each case: options | the chosen format the library prints
set(cases
  "--camera 1 --format 1920x1080@30:MJPG|Best camera format: 1920x1080@30fps, color format: 9"
  "--camera 2 --format 720x480@30:YUY2|Best camera format: 720x480@30fps, color format: 6"
  "--camera 0|Best camera format: 640x480@30fps, color format: 6"
  "--camera 0 --format 640x480@30:I420|Best camera format: 640x480@30fps, color format: 6")
demo_begin()
foreach(case ${cases})
  demo_fields("${case}" options chosen)
  separate_arguments(args UNIX_COMMAND "${options}")
  demo_run(run demo ${args} --frames 2 --jpeg ${WORK}/heading.jpg)
  demo_expect_status("${options}" "${run_status}" 0)
  string(FIND "${run_out}" "\nCapturing " heading)
  if(heading EQUAL -1)
    string(APPEND failures "${options}: no heading:\n${run_out}\n")
    continue()
  endif()
  string(SUBSTRING "${run_out}" 0 ${heading} listing)
  string(SUBSTRING "${run_out}" ${heading} -1 capture)
  demo_expect_no_match("${options}: before the heading" "${listing}" "Best camera format[^\n]*")
  # The first choice after the heading is the one for the request.
  if(NOT capture MATCHES "Best camera format[^\n]*" OR NOT CMAKE_MATCH_0 STREQUAL "${chosen}")
    string(APPEND failures "${options}: \"${chosen}\" is not the first choice after the heading:\n${capture}\n")
  endif()
  demo_expect_in("${options}" "${capture}" "Received 2 frames")
endforeach()
demo_end()
