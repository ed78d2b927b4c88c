# Runs as `cmake -P` with DEMO (orvane-demo) and WORK (a scratch directory): options the demo
# cannot use are refused, each with its own reason, before it lists, opens or captures anything,
# even with cameras present. Each case: the options (separated by spaces) | the reason.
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
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failures "")
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 options)
  list(GET case 1 message)
  separate_arguments(options UNIX_COMMAND "${options}")
  set(jpeg ${WORK}/refused.jpg)
  # The options come last, so that one waiting for a value finds none.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ORVANE_SIM_WORLD=demo
                          ${DEMO} --frames 2 --jpeg ${jpeg} ${options}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 2)
    string(APPEND failures "${options}: exit ${status}, expected 2\n")
  endif()
  if(NOT out STREQUAL "")
    string(APPEND failures "${options}: it went on before refusing:\n${out}\n")
  endif()
  string(FIND "${err}" "orvane-demo: ${message}\n" at)
  if(at EQUAL -1)
    string(APPEND failures "${options}: no \"${message}\" on standard error:\n${err}\n")
  endif()
  if(EXISTS ${jpeg})
    string(APPEND failures "${options}: a frame was written\n")
    file(REMOVE ${jpeg})
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
