# exit_at_once.cmake - runs PROGRAM under WINE RUNS times, one after the
# other, each within 30 s; every run must end with status 42, the client's
# own. A run that ended before the program's main (it prints "main" first)
# was not started by Wine and says nothing of the library: it is started
# again once, and listed. On a failure it lists how each run ended.
#   cmake -DWINE=<loader> -DPROGRAM=<exe> -DRUNS=<n> -P exit_at_once.cmake
set(ok 0)
set(ends "")
set(again "")
foreach(run RANGE 1 ${RUNS})
  foreach(attempt 1 2)
    execute_process(COMMAND ${WINE} ${PROGRAM} RESULT_VARIABLE status TIMEOUT 30
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(status STREQUAL "42" OR out MATCHES "main")
      break()
    endif()
    string(STRIP "${err}" err)
    string(REPLACE ";" "," err "${err}")
    list(APPEND again "run ${run} ended with ${status} before main (Wine said: ${err})")
  endforeach()
  if(status STREQUAL "42")
    math(EXPR ok "${ok} + 1")
  endif()
  list(APPEND ends "${status}")
endforeach()
foreach(line IN LISTS again)
  message(STATUS "started again: ${line}")
endforeach()
message(STATUS "${ok} of ${RUNS} runs left with the client's status 42")
if(NOT ok EQUAL RUNS)
  list(JOIN ends ", " ends)
  message(FATAL_ERROR "runs ended with: ${ends}")
endif()
