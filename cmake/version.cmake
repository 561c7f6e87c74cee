# The project's version (project() in the top CMakeLists.txt) in the Windows DLLs' version
# resources and in k3dplay --version.
# Who ships it: in the version resources, LICENSE.txt and the packages' metadata.
set(K3D_COMPANY "The kvrdx7 developers")
set(K3D_COPYRIGHT "Copyright (C) 2026 ${K3D_COMPANY}")

if(WIN32)
  enable_language(RC)
endif()

# k3d_version_resource(TARGET FILE DESCRIPTION): TARGET's file, named FILE, gets a version
# resource with the project's version, DESCRIPTION and FILE as its original name.
function(k3d_version_resource target file description)
  if(NOT WIN32)
    return()
  endif()
  set(K3D_RC_FILE ${file})
  set(K3D_RC_DESCRIPTION ${description})
  cmake_path(GET file STEM K3D_RC_INTERNAL_NAME)
  set(rc ${CMAKE_BINARY_DIR}/generated/${target}-version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
