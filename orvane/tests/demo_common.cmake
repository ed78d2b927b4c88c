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

# A scratch directory of the script's own and no failures yet.
macro(demo_begin)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  set(failures "")
endmacro()

# Removes the scratch directory and fails with every failure gathered.
macro(demo_end)
  file(REMOVE_RECURSE ${WORK})
  if(NOT failures STREQUAL "")
    message(FATAL_ERROR "${failures}")
  endif()
endmacro()

# Splits a case "a|b|c" into the variables named after it, in order.
function(demo_fields case)
  string(REPLACE "|" ";" fields "${case}")
  set(i 0)
  foreach(name ${ARGN})
    list(GET fields ${i} value)
    set(${name} "${value}" PARENT_SCOPE)
    math(EXPR i "${i} + 1")
  endforeach()
endfunction()
