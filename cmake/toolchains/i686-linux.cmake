# Linux on i686: the library and its suites as 32-bit code (pointer width, 64-bit arithmetic on
# a 32-bit processor, atomics, the timer thread), with Debian's cross compiler. The programs link
# against the machine's i386 runtime (libc6:i386, libstdc++6:i386) and GoogleTest from
# libgtest-dev:i386.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

find_program(CMAKE_C_COMPILER NAMES i686-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES i686-linux-gnu-g++ REQUIRED)

# The code generation of the i686 DLL: SSE2 for the data path, the stack realigned where a
# function needs it. Optimising for i686, GCC 12 reports a false -Wrestrict overlap inside
# std::string's operator+ (a known false positive of that release); the native builds keep it.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign -Wno-restrict")

# Libraries and packages for i386 only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Where this machine's kernel refuses 32-bit code, test discovery and CTest run the programs
# through qemu-i386-static. The i386 dynamic loader is itself a program: if it runs (natively, or
# through an emulator registered with binfmt_misc), so do ours.
# A build that passes CMAKE_CROSSCOMPILING_EMULATOR (empty for none) decides for itself.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  if(NOT DEFINED VAXTO_I686_RUNS_NATIVELY)
    execute_process(COMMAND /lib/ld-linux.so.2 --version RESULT_VARIABLE rc
      OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(VAXTO_I686_RUNS_NATIVELY ON CACHE BOOL "This machine starts i686 programs without an emulator named here")
    else()
      set(VAXTO_I686_RUNS_NATIVELY OFF CACHE BOOL "This machine starts i686 programs without an emulator named here")
    endif()
  endif()
  if(NOT VAXTO_I686_RUNS_NATIVELY)
    find_program(VAXTO_QEMU_I386 NAMES qemu-i386-static qemu-i386)
    if(VAXTO_QEMU_I386)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${VAXTO_QEMU_I386})
    endif()
  endif()
endif()
