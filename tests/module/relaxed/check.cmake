# Compiles plain_access.cpp once for each case: 0 must build, 1..8 must be refused.
foreach(case RANGE 0 8)
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} -DCASE=${case}
                          ${SOURCE_DIR}/plain_access.cpp
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(case EQUAL 0 AND NOT result EQUAL 0)
    message(FATAL_ERROR "access through rd and wr does not build:\n${errors}")
  elseif(case GREATER 0 AND result EQUAL 0)
    message(FATAL_ERROR "case ${case}: a plain access to a shared field builds")
  endif()
endforeach()
