# Run by cpack (the External generator) for the Windows zip: packs the staged files in sorted
# order, so that the zip does not depend on the order a file system lists a folder in, with
# zip's local times taken in UTC. The files' times were fixed when they were installed. Info-ZIP
# with -X leaves out the Unix owner and extra times, so that who built it does not show.
set(k3d_stage "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE k3d_files RELATIVE "${k3d_stage}" "${k3d_stage}/*")
list(SORT k3d_files)
if(NOT k3d_files)
  message(FATAL_ERROR "nothing staged in ${k3d_stage}")
endif()
set(k3d_zip "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip")
file(REMOVE "${k3d_zip}")
find_program(k3d_zip_program zip)
if(NOT k3d_zip_program)
  message(FATAL_ERROR "zip not found (scripts/deps windows installs it)")
endif()
execute_process(COMMAND "${CPACK_K3D_CMAKE}" -E env TZ=UTC
                        "${k3d_zip_program}" -q -X -D "${k3d_zip}" -- ${k3d_files}
                WORKING_DIRECTORY "${k3d_stage}" RESULT_VARIABLE k3d_result)
if(NOT k3d_result EQUAL 0)
  message(FATAL_ERROR "could not make ${k3d_zip}")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${k3d_zip}")
