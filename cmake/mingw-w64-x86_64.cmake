# Windows x64 cross-build with mingw-w64 (POSIX thread model: std::thread and std::jthread need it).
# KIVET_WIN_DEPS (default <build>/deps) holds what scripts/test-windows builds for Windows:
# include/ (links to the header-only libraries), pkgconfig/, and one install prefix per library.
# Tests run under Wine through CMAKE_CROSSCOMPILING_EMULATOR in the prefix KIVET_WINEPREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KIVET_WIN_DEPS)
  set(KIVET_WIN_DEPS ${CMAKE_BINARY_DIR}/deps)
endif()
if(NOT KIVET_WINEPREFIX)
  set(KIVET_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
endif()
# try_compile projects read this file again in their own folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIVET_WIN_DEPS KIVET_WINEPREFIX)

# Look for Windows libraries only in mingw's own tree and in the cross-built ones, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${KIVET_WIN_DEPS}/openssl ${KIVET_WIN_DEPS}/re2 ${KIVET_WIN_DEPS}/gtest)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${KIVET_WIN_DEPS}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# One self-contained .exe: no mingw runtime DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${KIVET_WINEPREFIX})
