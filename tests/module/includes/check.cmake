# Module sources that reach host/ or dsound/ fail to build, one that climbs out with ".." is
# refused, one that stays inside builds. BUILD_DIR, SOURCE_DIR (this folder), CLIMB_CHECK (the
# build's check of climbing includes) and, for each probe target, its object files under the
# target's name: they are removed first, so that a probe built once is compiled again.
function(build target out_result out_output)
  file(REMOVE ${${target}})
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

set(failures "")

# target; the header it reaches, which the compiler must say it cannot find
foreach(probe "k3d_probe_reaches_host;host/k3dhost.h"
              "k3d_probe_reaches_dsound;dsound/scripted/scripted_ds.h")
  list(GET probe 0 target)
  list(GET probe 1 header)
  build(${target} result output)
  string(REPLACE "." "\\." header_re ${header})
  if(result EQUAL 0)
    string(APPEND failures "\n${target} built: the module's sources can reach ${header}")
  elseif(NOT output MATCHES "${header_re}'?:? (No such file|file not found)")
    string(APPEND failures "\n${target} failed for another reason than ${header}:\n${output}")
  else()
    message(STATUS "${target}: ${header} not found, as it must be")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -D FILES=${SOURCE_DIR}/climbs_out.cpp
                        -P ${CLIMB_CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0 OR NOT output MATCHES "climbs_out\\.cpp: #include \"\\.\\./")
  string(APPEND failures "\nan include climbing out with .. was not refused:\n${output}")
else()
  message(STATUS "climbs_out.cpp: refused")
endif()

build(k3d_probe_stays_inside result output)
if(NOT result EQUAL 0)
  string(APPEND failures "\nk3d_probe_stays_inside did not build:\n${output}")
else()
  message(STATUS "k3d_probe_stays_inside: built")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
