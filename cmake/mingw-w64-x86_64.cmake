# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model).
#
# The executables are linked statically (libgcc, libstdc++, winpthread and zlib), so they run
# on a bare Windows or under wine without any DLL beside them. Test programs run under wine
# through cmake/wine-run.sh, with a wine prefix of their own in the build folder.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVPAK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KVPAK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVPAK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KVPAK_MINGW_TRIPLE}-windres)

# Headers, libraries and CMake packages come only from the mingw tree, never from the host;
# programs (code generators, if any) only from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KVPAK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libz.a rather than the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# The prefix path is fixed by the top-level build folder; try_compile projects read this file
# too, but never run what they build.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
