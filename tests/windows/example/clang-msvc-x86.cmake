# SPDX-License-Identifier: MIT
# Clang in MSVC mode for 32-bit Windows (x86): the exports are __stdcall.
set(QVLIB_MSVC_TRIPLE i686-pc-windows-msvc)
set(QVLIB_MSVC_PROCESSOR X86)
include(${CMAKE_CURRENT_LIST_DIR}/clang-msvc-common.cmake)
