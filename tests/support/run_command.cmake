# run(WHAT COMMAND...): for test scripts run with cmake -P. Runs COMMAND, fails the test naming
# WHAT with the command's output when it does not succeed, and leaves its stdout in run_output
# and its stderr in run_error.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
  set(run_error "${err}" PARENT_SCOPE)
endfunction()
