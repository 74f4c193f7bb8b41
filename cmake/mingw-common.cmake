# Cross-compiling for Windows with Debian's mingw-w64 (win32 thread model);
# the including toolchain file sets GT_TRIPLE and the processor.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER   ${GT_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${GT_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER  ${GT_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${GT_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
