# Run by cpack (the External generator) for the Linux tarball: GNU tar with the members in
# sorted order, owner root, the modes and times fixed at install, and gzip without a name or
# time in its header; CPack's own TGZ generator takes the order of the file system and the
# builder's owner.
set(k3d_stage "${CPACK_TEMPORARY_DIRECTORY}")
set(k3d_top "${CPACK_PACKAGE_FILE_NAME}")
set(k3d_tgz "${CPACK_TOPLEVEL_DIRECTORY}/${k3d_top}.tar.gz")
if(NOT EXISTS "${k3d_stage}/share/doc/kvrdx7/README.txt")
  message(FATAL_ERROR "nothing staged in ${k3d_stage}")
endif()
# The top folder gets the installed files' one time.
file(TIMESTAMP "${k3d_stage}/share/doc/kvrdx7/README.txt" k3d_epoch "%s" UTC)
file(REMOVE "${k3d_tgz}")
execute_process(COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
                        --mode=u+rwX,go+rX,go-w --mtime=@${k3d_epoch}
                        "--transform=s,^\\.,${k3d_top},S" -C "${k3d_stage}" .
                COMMAND gzip -9 -n
                OUTPUT_FILE "${k3d_tgz}" RESULT_VARIABLE k3d_result)
if(NOT k3d_result MATCHES "^0(;0)*$")
  message(FATAL_ERROR "could not make ${k3d_tgz}: ${k3d_result}")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${k3d_tgz}")
