# The module's sources see only the module's own folders, platform/ among them: they are
# compiled against an include root that holds links to those folders and nothing else, so an
# #include of host/ or dsound/ does not compile. An include that climbs out of its folder
# ("../host/k3dhost.h") would get round that; the build refuses those before compiling.
set(K3D_MODULE_FOLDERS entry platform provider sample space)
set(K3D_MODULE_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/module-include)

file(MAKE_DIRECTORY ${K3D_MODULE_INCLUDE_ROOT})
set(k3d_module_files "")
foreach(folder ${K3D_MODULE_FOLDERS})
  file(REMOVE ${K3D_MODULE_INCLUDE_ROOT}/${folder})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${K3D_MODULE_INCLUDE_ROOT}/${folder} SYMBOLIC)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h
       ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(APPEND k3d_module_files ${files})
endforeach()

set(k3d_climb_stamp ${CMAKE_BINARY_DIR}/module-include.checked)
add_custom_command(
  OUTPUT ${k3d_climb_stamp}
  COMMAND ${CMAKE_COMMAND} -D "FILES=${k3d_module_files}"
          -P ${CMAKE_CURRENT_LIST_DIR}/refuse_climbing_includes.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${k3d_climb_stamp}
  DEPENDS ${k3d_module_files} ${CMAKE_CURRENT_LIST_DIR}/refuse_climbing_includes.cmake
  COMMENT "Checking that the module's sources include only by folder"
  VERBATIM)
add_custom_target(k3d_module_includes_checked DEPENDS ${k3d_climb_stamp})

# Compiles target's sources as module sources.
function(k3d_module_includes target scope)
  target_include_directories(${target} ${scope} ${K3D_MODULE_INCLUDE_ROOT})
  add_dependencies(${target} k3d_module_includes_checked)
endfunction()
