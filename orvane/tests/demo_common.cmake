# Shared by the demo_*.cmake scripts, which run as `cmake -P` with DEMO (orvane-demo) and WORK (a
# scratch directory of their own).

# Runs the demo with ARGN in the demo's simulated world, or with WORLD "" in an empty one; sets
# <prefix>_status, <prefix>_out and <prefix>_err in the caller.
function(demo_run prefix world)
  if(world STREQUAL "")
    set(env --unset=ORVANE_SIM_WORLD)
  else()
    set(env ORVANE_SIM_WORLD=${world})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${DEMO} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${prefix}_status "${status}" PARENT_SCOPE)
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
endfunction()

# Each check appends what went wrong to `failures` in the caller.
function(demo_expect_in what text needle)
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    set(failures "${failures}${what}: no \"${needle}\" in:\n${text}\n" PARENT_SCOPE)
  endif()
endfunction()

function(demo_expect_no_match what text regex)
  if(text MATCHES "${regex}")
    set(failures "${failures}${what}: \"${CMAKE_MATCH_0}\" should not be there, in:\n${text}\n" PARENT_SCOPE)
  endif()
endfunction()

function(demo_expect_status what status expected)
  if(NOT status STREQUAL expected)
    set(failures "${failures}${what}: exit ${status}, expected ${expected}\n" PARENT_SCOPE)
  endif()
endfunction()
