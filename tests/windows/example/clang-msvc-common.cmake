# SPDX-License-Identifier: MIT
# Clang in MSVC mode with lld-link, as a Windows application builds with Microsoft's toolchain:
# the MSVC ABI, COFF objects, QVLIB.lib. Debian has neither the SDK nor the C runtime of that
# toolchain, so the example is built without them (QVLIB_EXAMPLE_NO_CRT, see CMakeLists.txt);
# CMake's own test programs link without them too, starting at their main, and its test of a
# compiler that links a program with the runtime is skipped. Set QVLIB_MSVC_TRIPLE, then include
# this.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QVLIB_MSVC_PROCESSOR})
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${QVLIB_MSVC_TRIPLE})
set(CMAKE_LINKER lld-link)
set(CMAKE_C_COMPILER_WORKS ON)
set(CMAKE_C_FLAGS_INIT -ffreestanding)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -Wl,/nodefaultlib -Wl,/entry:main")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "no SDK libraries")
set(QVLIB_EXAMPLE_NO_CRT ON)
