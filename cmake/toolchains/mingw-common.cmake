# SPDX-License-Identifier: MIT
# Shared part of the MinGW-w64 toolchain files: set QVLIB_MINGW_TRIPLE, then include this.
set(CMAKE_SYSTEM_NAME Windows)
# The posix-threads variant of the compiler, for std::thread and std::mutex in C++20.
set(CMAKE_C_COMPILER ${QVLIB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVLIB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QVLIB_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QVLIB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
