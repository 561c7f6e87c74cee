# Cross build for 32-bit Windows with MinGW-w64 (i686), run under Wine. Everything is built
# with the posix thread model except the module (k3d_win32_thread_model in the top
# CMakeLists.txt), which must load on Windows XP SP3 and so links no winpthreads.
#
#   cmake -S . -B build/w-NAME -G Ninja --toolchain "$PWD/cmake/mingw-i686.cmake"
#
# (An absolute path: CMake looks for a relative one in the build and source directories.)
# Executables link the GCC and C++ runtimes statically so that nothing but system DLLs has
# to sit next to them. Tests run through scripts/wine-env, which gives every build directory
# its own Wine prefix and a paced, captured ALSA output.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(K3D_MINGW_TRIPLE i686-w64-mingw32)

# The posix thread model is the one with std::thread and std::mutex in libstdc++.
find_program(CMAKE_C_COMPILER NAMES ${K3D_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${K3D_MINGW_TRIPLE}-g++-posix REQUIRED)
# The win32 thread model's driver, for the module (cmake/win32-thread-model).
find_program(K3D_MINGW_CXX_WIN32 NAMES ${K3D_MINGW_TRIPLE}-g++-win32 REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${K3D_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${K3D_MINGW_TRIPLE}-gcc-ar-posix ${K3D_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${K3D_MINGW_TRIPLE}-gcc-ranlib-posix ${K3D_MINGW_TRIPLE}-ranlib
             REQUIRED)
# For checks of a built module's exports and imports (objdump -p).
find_program(K3D_MINGW_OBJDUMP NAMES ${K3D_MINGW_TRIPLE}-objdump REQUIRED)
set(CMAKE_OBJDUMP ${K3D_MINGW_OBJDUMP})
# Strips the DLLs, keeping their debug information in a file beside each.
find_program(K3D_MINGW_OBJCOPY NAMES ${K3D_MINGW_TRIPLE}-objcopy REQUIRED)
# Makes the module's import library of the host's functions from platform/kvr32.def.
find_program(K3D_MINGW_DLLTOOL NAMES ${K3D_MINGW_TRIPLE}-dlltool REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${K3D_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12 reports overlapping copies inside inlined std::string concatenation at -O2 and above
# where there are none (GCC bug 105651); under -Werror that stops a Release build of correct code.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
# Volumes and positions are computed in single precision, each step rounded, as on every other
# build; x87 keeps intermediates wider and rounds once, which changes sent values in the last
# bit. SSE (not SSE2) is enough for single precision: Pentium III, Athlon XP and later.
string(APPEND CMAKE_CXX_FLAGS_INIT " -msse -mfpmath=sse")
string(APPEND CMAKE_C_FLAGS_INIT " -msse -mfpmath=sse")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest (and gtest_discover_tests) run the .exe files through Wine with this build
# directory's prefix. The toolchain file is read again for every try_compile, whose
# CMAKE_BINARY_DIR is a scratch folder, so the first value is kept in the cache.
get_filename_component(K3D_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT K3D_WINE_BUILD_DIR)
  set(K3D_WINE_BUILD_DIR "${CMAKE_BINARY_DIR}" CACHE PATH
      "Build directory whose wineprefix/ and winehome/ the Windows programs run in")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${K3D_SOURCE_ROOT}/scripts/wine-env;${K3D_WINE_BUILD_DIR};--")

# GoogleTest lists its tests when ctest starts rather than after every link, so that a build
# runs no Wine. The listing times out after 5 s, less than making a prefix takes, so the
# prefix is made here, when the build directory is configured (once, some 10 s).
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
option(K3D_WINE_PREPARE "Make the build directory's Wine prefix when configuring" ON)
get_property(k3d_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(K3D_WINE_PREPARE AND NOT k3d_in_try_compile AND
   NOT EXISTS "${K3D_WINE_BUILD_DIR}/wineprefix/.k3d-ready")
  message(STATUS "Making the Wine prefix in ${K3D_WINE_BUILD_DIR}")
  execute_process(COMMAND "${K3D_SOURCE_ROOT}/scripts/wine-env" "${K3D_WINE_BUILD_DIR}"
                  OUTPUT_QUIET RESULT_VARIABLE k3d_wine_result)
  if(NOT k3d_wine_result EQUAL 0)
    message(WARNING "scripts/wine-env failed: the Windows tests will not run")
  endif()
endif()
