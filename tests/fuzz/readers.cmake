# k3dplay's readers of files from strangers, each on its own: scenes, SOFA sets as k3dplay
# imports them, and sound files as k3dplay decodes them. Included from CMakeLists.txt in
# libFuzzer builds only.

# Coverage feedback from the readers' own code (the libraries under them are the system's).
target_compile_options(k3dplay_core PRIVATE -fsanitize=fuzzer-no-link)

add_executable(k3d_scene_fuzz scene_fuzz.cpp)
add_executable(k3d_sound_fuzz sound_fuzz.cpp)
foreach(target k3d_scene_fuzz k3d_sound_fuzz)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE k3dplay_core)
  k3d_warnings(${target})
endforeach()

# The import on its own, as sofa2mhr builds it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(K3D_FUZZ_MYSOFA REQUIRED IMPORTED_TARGET libmysofa)
pkg_check_modules(K3D_FUZZ_SOXR REQUIRED IMPORTED_TARGET soxr)
set(k3d_fuzz_hrtf_import)
foreach(f hrtf_import hrtf_signal hrtf_grid hrtf_measured hrtf_report)
  list(APPEND k3d_fuzz_hrtf_import ${CMAKE_SOURCE_DIR}/dsound/openal/${f}.cpp)
endforeach()
add_executable(k3d_sofa_fuzz sofa_fuzz.cpp ${k3d_fuzz_hrtf_import}
               ${CMAKE_SOURCE_DIR}/dsound/openal/sofa_guard.cpp
               ${CMAKE_SOURCE_DIR}/dsound/openal/mhr.cpp)
target_include_directories(k3d_sofa_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(k3d_sofa_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(k3d_sofa_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(k3d_sofa_fuzz PRIVATE PkgConfig::K3D_FUZZ_MYSOFA PkgConfig::K3D_FUZZ_SOXR)
k3d_warnings(k3d_sofa_fuzz)
