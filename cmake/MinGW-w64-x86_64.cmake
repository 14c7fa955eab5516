# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (GCC, POSIX
# threads). The libraries come from ZINTARO_WINDOWS_PREFIX (made by
# scripts/windows-libs.sh); programs are linked statically, so a built .exe
# needs no DLL beside it, and run under wine when the build runs them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZINTARO_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ZINTARO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZINTARO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZINTARO_MINGW_TRIPLET}-windres)

# The prefix is given once (cache or environment) and kept in the
# environment for the checks CMake compiles in projects of their own.
if(NOT ZINTARO_WINDOWS_PREFIX AND DEFINED ENV{ZINTARO_WINDOWS_PREFIX})
  set(ZINTARO_WINDOWS_PREFIX "$ENV{ZINTARO_WINDOWS_PREFIX}")
endif()
if(ZINTARO_WINDOWS_PREFIX)
  set(ENV{ZINTARO_WINDOWS_PREFIX} "${ZINTARO_WINDOWS_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${ZINTARO_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZINTARO_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${ZINTARO_MINGW_TRIPLET} ${ZINTARO_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib is Debian's MinGW build, which has an import library beside the
# static one; the platform's search would take the import library (and the
# program would need zlib1.dll), so the static one is named, also in a
# build folder configured before.
foreach(zlib_variable ZLIB_LIBRARY ZLIB_LIBRARY_RELEASE)
  set(${zlib_variable} /usr/${ZINTARO_MINGW_TRIPLET}/lib/libz.a CACHE FILEPATH "zlib, linked statically" FORCE)
endforeach()

# No DLL of the compiler's beside the program: libgcc, libstdc++ and
# winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs the build or the tests run go through wine (scripts/wine-run.sh
# keeps its prefix in the cache folder and its chatter off).
get_filename_component(ZINTARO_TOOLCHAIN_DIR "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZINTARO_TOOLCHAIN_DIR}/../scripts/wine-run.sh")
