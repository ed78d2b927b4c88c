# Runs as `cmake -P` with DEMO and WORK: the frames the demo reports are the frames asked for, and
# it gives a frame rate only when the frames after the first span at least a second's worth of
# intervals at the rate asked for (30 fps: 32 frames). A rate from fewer says more about when
# single frames came than about the camera: two frames of a 30 fps camera 10 ms apart are no
# 100 fps. Whether a rate is printed depends on the count alone, never on the timing.
include(${CMAKE_CURRENT_LIST_DIR}/demo_common.cmake)
# Each case: frames | what "Received" says | whether a rate follows
set(cases
  "1|Received 1 frame of 1920x1080|no"
  "2|Received 2 frames of 1920x1080|no"
  "3|Received 3 frames of 1920x1080|no"
  "31|Received 31 frames of 1920x1080|no"
  "32|Received 32 frames of 1920x1080|yes")
demo_begin()
foreach(case ${cases})
  demo_fields("${case}" frames received rate)
  set(what "--frames ${frames}")
  demo_run(run demo --camera 1 --format 1920x1080@30:MJPG --frames ${frames} --control zoom
    --jpeg ${WORK}/rate.jpg)
  demo_expect_status("${what}" "${run_status}" 0)
  if(rate)
    # The figure's value is the camera's and the machine's; that it is there is the count's.
    demo_expect_in("${what}" "${run_out}" "${received}: ")
    if(NOT run_out MATCHES "${received}: [0-9]+\\.[0-9] frames per second")
      string(APPEND failures "${what}: no frame rate after \"${received}\":\n${run_out}\n")
    endif()
  else()
    demo_expect_in("${what}" "${run_out}" "${received} (no frame rate")
    demo_expect_no_match("${what}" "${run_out}" "[0-9.]+ frames per second")
  endif()
endforeach()
demo_end()
