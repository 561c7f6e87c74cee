# Installing and packaging (cpack, or scripts/package into dist/).
#   Linux: the host library and its application headers, the OpenAL DirectSound as a shared
#   library, the module, k3dplay, a CMake package (find_package(kvr32)), pkg-config files and
#   the texts (share/doc/kvrdx7); as a tarball and as a .deb.
#   Windows: a zip of kvrdx7.k3d, kvr32.dll, the texts (CRLF) and the files' checksums.
# Both are reproducible: the files' times in an archive are SOURCE_DATE_EPOCH, or else the
# time of the source tree's last commit.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME kvrdx7)
set(CPACK_PACKAGE_VENDOR "${K3D_COMPANY}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DirectSound 3D provider module for the kvr32 host")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_GENERATOR "")

# k3d_texts(DIR NEWLINE README INSTALL THIRD-PARTY): the package's four texts, made into
# ${CMAKE_BINARY_DIR}/generated/DIR with the given line ends; sets k3d_texts to their paths.
macro(k3d_texts dir newline readme install third_party)
  set(k3d_texts "")
  foreach(k3d_pair "${readme}=README.txt" "${install}=INSTALL.txt" "LICENSE.txt=LICENSE.txt"
                   "${third_party}=THIRD-PARTY.txt")
    string(REPLACE "=" ";" k3d_pair "${k3d_pair}")
    list(GET k3d_pair 0 k3d_from)
    list(GET k3d_pair 1 k3d_to)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/${k3d_from}
                   ${CMAKE_BINARY_DIR}/generated/${dir}/${k3d_to} @ONLY NEWLINE_STYLE ${newline})
    list(APPEND k3d_texts ${CMAKE_BINARY_DIR}/generated/${dir}/${k3d_to})
  endforeach()
endmacro()

# The last install step: every installed file gets the one time and the modes 644 or 755
# whatever the umask, so that an archive of them has the same bytes on every build of a commit.
function(k3d_install_fixed_times)
  install(CODE "set(k3d_source \"${CMAKE_SOURCE_DIR}\")")
  install(CODE [[
    set(k3d_epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(k3d_epoch STREQUAL "")
      execute_process(COMMAND git -C "${k3d_source}" log -1 --format=%ct
                      OUTPUT_VARIABLE k3d_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE k3d_git ERROR_QUIET)
      if(NOT k3d_git EQUAL 0 OR NOT k3d_epoch MATCHES "^[0-9]+$")
        set(k3d_epoch 315532800)  # 1980-01-01, the earliest time a zip can hold
      endif()
    endif()
    if(NOT k3d_epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${k3d_epoch}")
    endif()
    file(GLOB_RECURSE k3d_all LIST_DIRECTORIES true "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/*")
    if(k3d_all)
      # The same files as the times below. X: what is executable stays so, and folders are
      # searchable.
      execute_process(COMMAND chmod u+rwX,go+rX,go-w ${k3d_all} RESULT_VARIABLE k3d_rc)
      if(NOT k3d_rc EQUAL 0)
        message(FATAL_ERROR "could not set the installed files' modes")
      endif()
      # -h: a symbolic link's own time, not its target's.
      execute_process(COMMAND touch -h -d "@${k3d_epoch}" ${k3d_all} RESULT_VARIABLE k3d_rc)
      if(NOT k3d_rc EQUAL 0)
        message(FATAL_ERROR "could not set the installed files' times")
      endif()
    endif()
  ]])
endfunction()

# The Windows renderer's third-party libraries, built by scripts/windows-thirdparty into
# K3D_RENDERER_PREFIX (dsound/CMakeLists.txt): their Debian source packages' versions and .dsc
# checksums (from the prefix's stamp) for THIRD-PARTY.txt, and their licence texts in
# licenses/, with CR LF. A build without them makes a zip that check-package refuses.
function(k3d_renderer_thirdparty)
  set(ready "${K3D_RENDERER_PREFIX}/READY")
  if(NOT K3D_RENDERER_PREFIX OR NOT EXISTS "${ready}")
    foreach(var K3D_OPENAL_SOFT K3D_LIBSOXR)
      set(${var}_DEB_VERSION "(not built)" PARENT_SCOPE)
      set(${var}_DSC_SHA256 "(not built)" PARENT_SCOPE)
    endforeach()
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ready}")
  file(STRINGS "${ready}" lines)
  foreach(package openal-soft libsoxr)
    string(TOUPPER "${package}" var)
    string(REPLACE "-" "_" var "K3D_${var}")
    foreach(line ${lines})
      if(line MATCHES "^${package} ([^ ]+) ([0-9a-f]+)$")
        set(${var}_DEB_VERSION "${CMAKE_MATCH_1}" PARENT_SCOPE)
        set(${var}_DSC_SHA256 "${CMAKE_MATCH_2}" PARENT_SCOPE)
      endif()
    endforeach()
  endforeach()
  foreach(text openal-soft/COPYING openal-soft/copyright libsoxr/LICENCE libsoxr/COPYING.LGPL
               libsoxr/copyright)
    set(from "${K3D_RENDERER_PREFIX}/share/licenses/${text}")
    set(to "${CMAKE_BINARY_DIR}/generated/windows/licenses/${text}.txt")
    file(READ "${from}" content)
    string(REGEX REPLACE "\r?\n" "\r\n" content "${content}")
    set(old "")
    if(EXISTS "${to}")
      file(READ "${to}" old)
    endif()
    if(NOT old STREQUAL content)
      file(WRITE "${to}" "${content}")
    endif()
    get_filename_component(dir "${text}" DIRECTORY)
    install(FILES "${to}" DESTINATION "licenses/${dir}")
  endforeach()
endfunction()

if(WIN32)
  k3d_renderer_thirdparty()
  # The compiler's version as its Debian package gives it (the compiler itself says 12.0.0
  # for GCC 12.2.0).
  set(K3D_MINGW_GCC_VERSION ${CMAKE_CXX_COMPILER_VERSION})
  execute_process(COMMAND dpkg-query -W -f=\${Version} gcc-mingw-w64-base
                  OUTPUT_VARIABLE k3d_gcc_package RESULT_VARIABLE k3d_rc ERROR_QUIET)
  if(k3d_rc EQUAL 0 AND k3d_gcc_package MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)")
    set(K3D_MINGW_GCC_VERSION ${CMAKE_MATCH_1})
  endif()
  # CRLF, for Notepad.
  k3d_texts(windows CRLF README-windows.txt INSTALL-windows.txt THIRD-PARTY-windows.txt)
  # kvr32.dll, the host stand-in, is not shipped: an application brings its own host, and
  # the stand-in keeps the posix thread model, which needs Vista.
  install(FILES $<TARGET_FILE:kvrdx7> ${k3d_texts} DESTINATION .)
  # Made from the files as installed (the renderer's too, whichever rules installed them), so
  # that the sums are of what is in the archive. In certutil's form (Windows 10 and later):
  # lowercase, no spaces.
  install(CODE [[
    set(k3d_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(GLOB_RECURSE k3d_files RELATIVE "${k3d_dir}" "${k3d_dir}/*")
    list(REMOVE_ITEM k3d_files SHA256SUMS.txt)
    list(SORT k3d_files)
    set(k3d_sums "")
    foreach(k3d_file IN LISTS k3d_files)
      file(SHA256 "${k3d_dir}/${k3d_file}" k3d_hash)
      string(APPEND k3d_sums "${k3d_hash} *${k3d_file}\r\n")
    endforeach()
    file(WRITE "${k3d_dir}/SHA256SUMS.txt" "${k3d_sums}")
  ]])
  k3d_install_fixed_times()
  # A zip made by cmake/zip_package.cmake: CPack's own ZIP generator adds the files in the
  # order the file system lists them, which differs between machines.
  set(CPACK_GENERATOR External)
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_REQUESTED_VERSIONS 1.0)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/zip_package.cmake)
  set(CPACK_K3D_CMAKE ${CMAKE_COMMAND})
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
set_target_properties(kvr32_openal PROPERTIES EXPORT_NAME openal_dsound)
set_target_properties(kvr32 PROPERTIES EXPORT_NAME host)
# Versioned sonames: libkvr32.so.1 -> libkvr32.so.1.2.0; an application records the .so.1.
foreach(k3d_lib kvr32 kvr32_openal)
  set_target_properties(${k3d_lib} PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()
# The installed headers ask for C++17, and no more (the same in the .pc files). The library
# itself is built with the project's standard.
set(K3D_HEADERS_CXX_STANDARD 17)
target_compile_features(kvr32 PUBLIC cxx_std_${K3D_HEADERS_CXX_STANDARD})
target_compile_features(kvr32_openal PUBLIC cxx_std_${K3D_HEADERS_CXX_STANDARD})
# The module and k3dplay live in the module folder (k3dplay finds the module next to
# itself); both find libkvr32.so.1 one folder up, wherever the tree is unpacked, and also
# beside themselves, as in the build tree, where all sit in bin/. RUNPATH, not RPATH, so that
# LD_LIBRARY_PATH can still point elsewhere. It is the one linked in: nothing is rewritten at
# install, so no build path is left in padding and the build-id is of the final bytes. A
# package for /usr (K3D_RUNPATH=OFF) has none: the loader finds the libraries there.
option(K3D_RUNPATH "Installed programs find libkvr32.so.1 relative to themselves" ON)
set(k3d_runpath "")
if(K3D_RUNPATH)
  set(k3d_runpath "$ORIGIN/..;$ORIGIN")
endif()
set_target_properties(kvr32 kvr32_openal PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "")
set_target_properties(kvrdx7 PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                      INSTALL_RPATH "${k3d_runpath}")
target_link_options(kvrdx7 PRIVATE -Wl,--enable-new-dtags)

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
  set_target_properties(k3dplay PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                        INSTALL_RPATH "${k3d_runpath}")
  target_link_options(k3dplay PRIVATE -Wl,--enable-new-dtags)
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
# The Libs' rpath, so that a program finds the libraries wherever the tree is; not under /usr.
set(K3D_PC_RPATH "")
if(K3D_RUNPATH)
  set(K3D_PC_RPATH "-Wl,-rpath,\${libdir} ")
endif()
file(RELATIVE_PATH K3D_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" K3D_PC_TO_PREFIX "${K3D_PC_TO_PREFIX}")
foreach(k3d_pc kvr32 kvr32-openal)
  configure_file(packaging/${k3d_pc}.pc.in ${CMAKE_BINARY_DIR}/generated/${k3d_pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/generated/${k3d_pc}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

k3d_texts(linux UNIX README-linux.txt INSTALL-linux.txt THIRD-PARTY-linux.txt)
install(FILES ${k3d_texts} DESTINATION ${CMAKE_INSTALL_DOCDIR})
k3d_install_fixed_times()

# The tarball unpacks into one top folder, kvrdx7-VERSION-Linux-ARCH/ (INSTALL-linux.txt),
# made by cmake/tgz_package.cmake. The .debs are Debian's own build of the sources (debian/,
# scripts/package).
set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_REQUESTED_VERSIONS 1.0)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/tgz_package.cmake)
set(CPACK_SYSTEM_NAME Linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
