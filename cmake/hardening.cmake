# The native Release build, the one packed: Debian's hardening flags, as dpkg-buildflags names
# them (stack protector, fortified string functions, read-only relocations bound at load), and
# no build path in the binaries. Only the hardening part of dpkg-buildflags is taken: the
# project's own optimisation stays, and with it the renders' bytes. The debian/ build gets
# the full set from debhelper and turns this off (K3D_HARDENING=OFF).
option(K3D_HARDENING "Debian's hardening flags in a native Release build" ON)
if(WIN32 OR NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  return()
endif()

add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
if(NOT K3D_HARDENING)
  return()
endif()
find_program(K3D_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT K3D_DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags not found (dpkg-dev): a Release build without hardening flags")
  return()
endif()
foreach(k3d_kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${K3D_DPKG_BUILDFLAGS} --get ${k3d_kind}
                  OUTPUT_VARIABLE k3d_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(k3d_flags UNIX_COMMAND "${k3d_flags}")
  list(FILTER k3d_flags INCLUDE REGEX
       "^(-D_FORTIFY_SOURCE=.*|-fstack-protector.*|-fstack-clash-protection|-fcf-protection.*|-Wl,-z,.*)$")
  if(k3d_kind STREQUAL "LDFLAGS")
    add_link_options(${k3d_flags})
  else()
    add_compile_options(${k3d_flags})
  endif()
endforeach()
