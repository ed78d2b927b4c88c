# Runs as `cmake -P` with DEMO (orvane-demo) and WORK (a scratch directory): options the demo
# cannot use are refused, each with its own reason, before it lists, opens or captures anything,
# even with cameras present. Each case: the options (separated by spaces) | the reason.
include(${CMAKE_CURRENT_LIST_DIR}/demo_common.cmake)
set(cases
  "--control nosuch|no control called nosuch"
  "--control nosuch=5|no control called nosuch"
  "--control Zoom|no control called Zoom"
  "--control zoom=abc|bad control value in zoom=abc"
  "--control=Zoom|no control called Zoom"
  "--camera 1 extra|unknown option extra"
  "--bogus 1|unknown option --bogus"
  "--bogus=1|unknown option --bogus"
  "-c 1|unknown option -c"
  "--camera=abc|bad option --camera abc"
  "--camera|--camera needs a value"
  "--format 640x480@30:NV12|bad option --format 640x480@30:NV12")
demo_begin()
foreach(case ${cases})
  demo_fields("${case}" options message)
  separate_arguments(options UNIX_COMMAND "${options}")
  set(jpeg ${WORK}/refused.jpg)
  # The options come last, so that one waiting for a value finds none.
  demo_run(run demo --frames 2 --jpeg ${jpeg} ${options})
  demo_expect_status("${options}" "${run_status}" 2)
  if(NOT run_out STREQUAL "")
    string(APPEND failures "${options}: it went on before refusing:\n${run_out}\n")
  endif()
  demo_expect_in("${options}" "${run_err}" "orvane-demo: ${message}\n")
  if(EXISTS ${jpeg})
    string(APPEND failures "${options}: a frame was written\n")
    file(REMOVE ${jpeg})
  endif()
endforeach()
demo_end()
