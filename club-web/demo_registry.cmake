# Makes the registry "members" with three clients in DIR, through the console desk CLUB, unless
# DIR holds one already: the registry that the run-club-web target serves.
if(EXISTS "${DIR}/members.db")
  return()
endif()
file(WRITE "${DIR}/demo-answers.txt"
     "a\nMüller\n1\nswimming\nLee\n30\n2024-03-12\n2,50\n"
     "a\nBrown\n2\njudo\nKim\n45\n2024-05-02\n3.10\n"
     "a\nNakamura\n1\n\nPark\n60\n2025-01-20\n2.50\n"
     "q\n")
execute_process(COMMAND "${CLUB}" members WORKING_DIRECTORY "${DIR}"
                INPUT_FILE "${DIR}/demo-answers.txt" OUTPUT_QUIET RESULT_VARIABLE status)
file(REMOVE "${DIR}/demo-answers.txt")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "club could not make the registry members in ${DIR} (status ${status})")
endif()
