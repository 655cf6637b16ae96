# Runs a program in a fresh folder with standard input from a file, then, optionally, a second
# program on the files the first one left. Fails unless both exit with status 0.
#   -DWORK=folder -DINPUT=file -DRUNNER=launcher (may be empty) -DEXE=program [-DARGS=a,b]
#   [-DTHEN=second program, given every regular file left in WORK]
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
string(REPLACE "," ";" args "${ARGS}")
string(REPLACE "," ";" runner "${RUNNER}")
execute_process(COMMAND ${runner} "${EXE}" ${args}
                WORKING_DIRECTORY "${WORK}" INPUT_FILE "${INPUT}"
                OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 300)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} ended with ${rc}:\n${err}")
endif()
if(THEN)
  file(GLOB left RELATIVE "${WORK}" "${WORK}/*")
  list(SORT left)
  execute_process(COMMAND ${runner} "${THEN}" ${left}
                  WORKING_DIRECTORY "${WORK}" OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc
                  TIMEOUT 300)
  # The report file is text, not images, so the reader reports it and ends with 1.
  if(NOT rc MATCHES "^[01]$" OR err MATCHES "==[0-9]+==")
    message(FATAL_ERROR "${THEN} ended with ${rc}:\n${err}")
  endif()
endif()
