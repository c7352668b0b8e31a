# exit_at_once.cmake - runs PROGRAM under WINE RUNS times, one after the
# other, each within 30 s; every run must end with status 42, the client's
# own. On a failure it lists how each run ended.
#   cmake -DWINE=<loader> -DPROGRAM=<exe> -DRUNS=<n> -P exit_at_once.cmake
set(ok 0)
set(ends "")
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${WINE} ${PROGRAM} RESULT_VARIABLE status TIMEOUT 30
                  OUTPUT_QUIET ERROR_QUIET)
  if(status STREQUAL "42")
    math(EXPR ok "${ok} + 1")
  endif()
  list(APPEND ends "${status}")
endforeach()
message(STATUS "${ok} of ${RUNS} runs left with the client's status 42")
if(NOT ok EQUAL RUNS)
  list(JOIN ends ", " ends)
  message(FATAL_ERROR "runs ended with: ${ends}")
endif()
