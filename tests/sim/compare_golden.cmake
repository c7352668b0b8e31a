# The shipped saved trace of an example (EMULATED) is what korvan-sim
# --save-trace writes now, and the docs' picture of both hosts (PICTURE) is
# what korvan-sim --compare --svg makes now of the Windows run recorded
# beside it (WINDOWS_TRACE); both run from the source tree's top, as the
# conformance stage makes them.
function(require_same expected actual what)
  file(READ ${expected} want)
  file(READ ${actual} got)
  if(NOT want STREQUAL got)
    execute_process(COMMAND diff -u ${expected} ${actual} OUTPUT_VARIABLE diff)
    message(FATAL_ERROR "${what} differs from ${expected}:\n${diff}")
  endif()
endfunction()

execute_process(COMMAND ${SIM} ${ARGS} --no-summary --save-trace ${OUT}.emulated.trace ${SCENARIO}
                WORKING_DIRECTORY ${SOURCE} OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "korvan-sim --save-trace exited with ${rc}:\n${err}")
endif()
require_same(${SOURCE}/${EMULATED} ${OUT}.emulated.trace "the saved trace")

execute_process(COMMAND ${SIM} ${ARGS} --compare ${WINDOWS_TRACE} --svg ${OUT}.svg ${SCENARIO}
                WORKING_DIRECTORY ${SOURCE} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "korvan-sim --compare exited with ${rc}:\n${out}${err}")
endif()
require_same(${SOURCE}/${PICTURE} ${OUT}.svg "the picture")
