# Cross-builds for Windows x64 with MinGW-w64, POSIX threads and a statically linked runtime.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# scripts/setup leaves OpenSSL and GoogleTest in the cache folder.
if(DEFINED ENV{KOV_CACHE_DIR})
  set(kov_cache "$ENV{KOV_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(kov_cache "$ENV{XDG_CACHE_HOME}/kov_divedir")
else()
  set(kov_cache "$ENV{HOME}/.cache/kov_divedir")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH
  $ENV{KOV_OPENSSL_PREFIX} "${kov_cache}/mingw64" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
