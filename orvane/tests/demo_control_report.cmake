# Runs as `cmake -P` with DEMO and WORK: after setting a control, the demo says the value the
# camera holds and whether it is the one asked for, whatever the setter answered (an image
# adjustment answers true for a value outside its range that it never sends); a control the
# camera does not have is named as not supported and not set. The values are the demo world's:
# brightness 0 to 255 at 128, the HD camera's zoom 100 to 500 at 100, the webcam's pan -180 to
# 180, and a DV camcorder with brightness only.
include(${CMAKE_CURRENT_LIST_DIR}/demo_common.cmake)
# Each case: camera | control option | the report
set(cases
  "1|brightness=99999|Set brightness to 99999: the camera holds 128, not the value asked for"
  "1|zoom=9999|Set zoom to 9999: the camera holds 100, not the value asked for"
  "0|pan=-45|Set pan to -45: the camera holds -45, the value asked for"
  "2|brightness=200|Set brightness to 200: the camera holds 200, the value asked for"
  "2|pan|pan is not supported by Orvane Sim DV Camcorder: nothing set"
  "2|zoom=0|zoom is not supported by Orvane Sim DV Camcorder: nothing set"
  "2|contrast=5|contrast is not supported by Orvane Sim DV Camcorder: nothing set")
demo_begin()
foreach(case ${cases})
  demo_fields("${case}" camera control report)
  set(what "--camera ${camera} --control ${control}")
  demo_run(run demo --camera ${camera} --frames 1 --control ${control} --jpeg ${WORK}/control.jpg)
  demo_expect_status("${what}" "${run_status}" 0)
  demo_expect_in("${what}" "${run_out}" "${report}")
  demo_expect_no_match("${what}" "${run_out}" "accepted|refused")
  if(report MATCHES "not supported")
    demo_expect_no_match("${what}" "${run_out}" "Set [a-z]+ to")
  endif()
endforeach()
demo_end()
