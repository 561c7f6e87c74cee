# The host's functions under the names a host built with the platform's own compiler exports
# (_KSN_lock@0). platform/kvr32.def is the one list of them:
#   - kvr32_host_imports: the import library the module links, made from it by dlltool;
#   - k3d_host_export_def(VAR): writes a .def that exports each function under that name
#     (_KSN_lock@0 = KSN_lock@0), for a DLL that offers them.
set(K3D_HOST_IMPORT_DEF ${CMAKE_CURRENT_LIST_DIR}/../platform/kvr32.def)
cmake_path(NORMAL_PATH K3D_HOST_IMPORT_DEF)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${K3D_HOST_IMPORT_DEF})

function(k3d_host_export_def out_var)
  file(STRINGS ${K3D_HOST_IMPORT_DEF} lines REGEX "^[ \t]*[A-Za-z_][^;]*==")
  set(exports "")
  foreach(line ${lines})
    if(NOT line MATCHES "^[ \t]*([A-Za-z_]+@[0-9]+)[ \t]*==[ \t]*(_[A-Za-z_]+@[0-9]+)[ \t]*$")
      message(FATAL_ERROR "platform/kvr32.def: cannot read \"${line}\"")
    endif()
    string(APPEND exports "  ${CMAKE_MATCH_2} = ${CMAKE_MATCH_1}\n")
  endforeach()
  set(def ${CMAKE_BINARY_DIR}/generated/kvr32-decorated.def)
  set(text "; Made from platform/kvr32.def: each host function under its decorated name.\nEXPORTS\n${exports}")
  set(old "")
  if(EXISTS ${def})
    file(READ ${def} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${def} "${text}")
  endif()
  set(${out_var} ${def} PARENT_SCOPE)
endfunction()

if(WIN32)
  set(k3d_implib ${CMAKE_BINARY_DIR}/lib/libkvr32_host_imports.a)
  add_custom_command(
    OUTPUT ${k3d_implib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
    # A relative output name: dlltool names symbols after it, and those end up in the module.
    COMMAND ${K3D_MINGW_DLLTOOL} -m i386 -d ${K3D_HOST_IMPORT_DEF} -l lib/libkvr32_host_imports.a
    DEPENDS ${K3D_HOST_IMPORT_DEF}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Import library of the host's functions (platform/kvr32.def)"
    VERBATIM)
  add_custom_target(kvr32_host_implib DEPENDS ${k3d_implib})
  # No stdcall fix-ups: a reference whose argument bytes are not the .def's stays undefined.
  add_library(kvr32_host_imports INTERFACE)
  target_link_libraries(kvr32_host_imports INTERFACE ${k3d_implib} -Wl,--disable-stdcall-fixup)
  add_dependencies(kvr32_host_imports kvr32_host_implib)
endif()
