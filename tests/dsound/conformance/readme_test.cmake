# Runs both stand-ins' programs and compares README.md's table with what they answer.
foreach(program SCRIPTED OPENAL)
  execute_process(COMMAND ${${program}} OUTPUT_FILE ${OUT}/conformance-${program}.txt
                  ERROR_QUIET RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${${program}} failed (${result})")
  endif()
endforeach()
execute_process(COMMAND ${CHECK} ${README} ${OUT}/conformance-SCRIPTED.txt
                        ${OUT}/conformance-OPENAL.txt RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the README's table differs from the programs' answers")
endif()
