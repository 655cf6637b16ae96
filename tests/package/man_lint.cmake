# Renders the manual page PAGE with every warning on, by groff and by man, and fails on any
# warning: both print warnings on stderr and still exit with status 0.
#   cmake -DPAGE=club.1 -DGROFF=groff -DMAN=man -P man_lint.cmake
cmake_minimum_required(VERSION 3.25)
foreach(linter IN ITEMS "${GROFF};-man;-ww;-z" "${MAN};--warnings;-l")
  execute_process(COMMAND ${linter} ${PAGE}
                  OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    list(JOIN linter " " shown)
    message(FATAL_ERROR "${shown} ${PAGE}: status ${rc}\n${err}")
  endif()
endforeach()
