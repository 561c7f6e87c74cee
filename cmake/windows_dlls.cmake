# How the two Windows DLLs (kvrdx7.k3d and kvr32.dll) are linked for release:
#
#   k3d_win32_thread_model(TARGET [LINK])   TARGET compiles (and with LINK, links) with the win32
#                                           thread model's driver, so no winpthreads is in it
#   k3d_shipped_dll(TARGET)                 reproducible, stripped, its debug information in
#                                           FILE.debug beside it
#   K3D_XP_LINK_OPTIONS                     the PE header's lowest OS and subsystem: XP (5.1)
if(NOT WIN32)
  return()
endif()

set(K3D_WIN32_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/win32-thread-model;${K3D_MINGW_CXX_WIN32})

function(k3d_win32_thread_model target)
  set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${K3D_WIN32_LAUNCHER})
  if("LINK" IN_LIST ARGN)
    set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER ${K3D_WIN32_LAUNCHER})
  endif()
endfunction()

# Source and build paths in the debug information and __FILE__ are made relative, so that two
# checkouts of one commit build the same bytes. -g changes no code, only what FILE.debug holds.
set(K3D_REPRODUCIBLE_COMPILE_OPTIONS
    -g -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

# The loader refuses a DLL whose header asks for a later Windows than the one it runs on.
set(K3D_XP_LINK_OPTIONS -Wl,--major-os-version,5 -Wl,--minor-os-version,1
    -Wl,--major-subsystem-version,5 -Wl,--minor-subsystem-version,1)

function(k3d_shipped_dll target)
  # No link time in the PE header (it is 0), so a rebuild gives the same bytes.
  target_compile_options(${target} PRIVATE ${K3D_REPRODUCIBLE_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
  set(file $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    # objcopy writes a PE header anew, with the time now unless SOURCE_DATE_EPOCH says.
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
            ${K3D_MINGW_OBJCOPY} --only-keep-debug ${file} ${file}.debug
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
            ${K3D_MINGW_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug ${file}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Stripping $<TARGET_FILE_NAME:${target}>, its debug information in $<TARGET_FILE_NAME:${target}>.debug"
    VERBATIM)
endfunction()
