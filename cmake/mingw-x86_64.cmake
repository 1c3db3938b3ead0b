# Cross build for Windows on x86_64 with mingw-w64. The toolchain's win32-threads variant is
# preferred: the library needs no std::thread or std::mutex, only <atomic> and the Windows
# services, so nothing ties the DLL to a threading runtime.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VAXTO_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${VAXTO_MINGW_TRIPLE}-gcc-win32 ${VAXTO_MINGW_TRIPLE}-gcc
  REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VAXTO_MINGW_TRIPLE}-g++-win32 ${VAXTO_MINGW_TRIPLE}-g++
  REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VAXTO_MINGW_TRIPLE}-windres REQUIRED)

# Headers and libraries come from the cross sysroot only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VAXTO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
