# Runs as `cmake -P` with DEMO (orvane-demo) and WORK (a scratch directory): options the demo
# cannot use are refused before it lists, opens or captures anything, even with cameras present.
set(cases
  "nosuch|no control called nosuch"
  "nosuch=5|no control called nosuch"
  "Zoom|no control called Zoom"
  "zoom=abc|bad control value in zoom=abc")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failures "")
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 control)
  list(GET case 1 message)
  set(jpeg ${WORK}/refused.jpg)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ORVANE_SIM_WORLD=demo
                          ${DEMO} --frames 2 --control ${control} --jpeg ${jpeg}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 2)
    string(APPEND failures "--control ${control}: exit ${status}, expected 2\n")
  endif()
  if(NOT out STREQUAL "")
    string(APPEND failures "--control ${control}: it went on before refusing:\n${out}\n")
  endif()
  string(FIND "${err}" "orvane-demo: ${message}\n" at)
  if(at EQUAL -1)
    string(APPEND failures "--control ${control}: no \"${message}\" on standard error:\n${err}\n")
  endif()
  if(EXISTS ${jpeg})
    string(APPEND failures "--control ${control}: a frame was written\n")
    file(REMOVE ${jpeg})
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
