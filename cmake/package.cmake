# Installing and packaging (cpack, or scripts/package into dist/).
#   Linux: the host library and its application headers, the OpenAL DirectSound as a shared
#   library, the module, k3dplay, a CMake package (find_package(kvr32)) and pkg-config files.
#   Windows: a zip of kvrdx7.k3d, kvr32.dll, how to install the module beside a host, and
#   the files' checksums.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME kvrdx7)
set(CPACK_PACKAGE_VENDOR "kvrdx7")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DirectSound 3D provider module for the kvr32 host")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(k3d_notes ${CMAKE_BINARY_DIR}/generated/INSTALL.txt)
  # CRLF, for Notepad.
  configure_file(${CMAKE_SOURCE_DIR}/packaging/INSTALL-windows.txt ${k3d_notes} @ONLY
                 NEWLINE_STYLE CRLF)
  install(FILES $<TARGET_FILE:kvrdx7> $<TARGET_FILE:kvr32> ${k3d_notes} DESTINATION .)
  # Made from the files as installed, so that the sums are of what is in the archive.
  install(CODE [[
    set(k3d_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    set(k3d_sums "")
    foreach(k3d_file kvrdx7.k3d kvr32.dll INSTALL.txt)
      file(SHA256 "${k3d_dir}/${k3d_file}" k3d_hash)
      string(APPEND k3d_sums "${k3d_hash} *${k3d_file}\r\n")
    endforeach()
    file(WRITE "${k3d_dir}/SHA256SUMS.txt" "${k3d_sums}")
  ]])
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

set(K3D_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/kvr32)

# The OpenAL DirectSound as a shared library, so that an application needs only it, not
# OpenAL Soft's development files. All of dsound_openal; the source file is empty.
set(k3d_empty ${CMAKE_BINARY_DIR}/generated/kvr32_openal.cpp)
if(NOT EXISTS ${k3d_empty})
  file(WRITE ${k3d_empty} "// kvr32_openal is dsound_openal as a shared library.\n")
endif()
add_library(kvr32_openal SHARED ${k3d_empty})
target_link_libraries(kvr32_openal PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,dsound_openal>")
target_include_directories(kvr32_openal PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>)
target_compile_features(kvr32_openal PUBLIC cxx_std_20)
set_target_properties(kvr32_openal PROPERTIES EXPORT_NAME openal_dsound)
set_target_properties(kvr32 PROPERTIES EXPORT_NAME host)
# The module and k3dplay live in the module folder (k3dplay finds the module next to
# itself); both find libkvr32.so one folder up.
set_target_properties(kvrdx7 PROPERTIES INSTALL_RPATH "$ORIGIN/..")

install(TARGETS kvr32 kvr32_openal EXPORT kvr32-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvr32)
install(TARGETS kvrdx7 EXPORT kvr32-targets LIBRARY DESTINATION ${K3D_MODULE_DIR})
set(k3d_include ${CMAKE_INSTALL_INCLUDEDIR}/kvr32)
install(FILES host/k3dhost.h host/k3d_client.h DESTINATION ${k3d_include}/host)
install(FILES entry/k3d_api.h DESTINATION ${k3d_include}/entry)
install(FILES platform/host.h platform/dsound.h platform/types.h
        DESTINATION ${k3d_include}/platform)
install(FILES dsound/openal/al_dsound.h DESTINATION ${k3d_include}/dsound/openal)

if(TARGET k3dplay)
  set_target_properties(k3dplay PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS k3dplay RUNTIME DESTINATION ${K3D_MODULE_DIR})
  file(RELATIVE_PATH k3d_link_target /${CMAKE_INSTALL_BINDIR} /${K3D_MODULE_DIR}/k3dplay)
  install(CODE "
    set(k3d_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${k3d_bin}\")
    file(CREATE_LINK ${k3d_link_target} \"\${k3d_bin}/k3dplay\" SYMBOLIC)
    message(STATUS \"Installing: \${k3d_bin}/k3dplay -> ${k3d_link_target}\")
  ")
endif()

include(CMakePackageConfigHelpers)
set(k3d_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kvr32)
configure_package_config_file(packaging/kvr32-config.cmake.in
  ${CMAKE_BINARY_DIR}/generated/kvr32-config.cmake
  INSTALL_DESTINATION ${k3d_cmake_dir} PATH_VARS K3D_MODULE_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/kvr32-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(EXPORT kvr32-targets NAMESPACE kvr32:: DESTINATION ${k3d_cmake_dir})
install(FILES ${CMAKE_BINARY_DIR}/generated/kvr32-config.cmake
              ${CMAKE_BINARY_DIR}/generated/kvr32-config-version.cmake
        DESTINATION ${k3d_cmake_dir})

# Relative to the .pc file's own folder, so that the tree can be installed or unpacked anywhere.
file(RELATIVE_PATH K3D_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" K3D_PC_TO_PREFIX "${K3D_PC_TO_PREFIX}")
foreach(k3d_pc kvr32 kvr32-openal)
  configure_file(packaging/${k3d_pc}.pc.in ${CMAKE_BINARY_DIR}/generated/${k3d_pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/generated/${k3d_pc}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

set(CPACK_GENERATOR TGZ)
set(CPACK_SYSTEM_NAME Linux-${CMAKE_SYSTEM_PROCESSOR})
include(CPack)
