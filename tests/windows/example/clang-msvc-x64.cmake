# SPDX-License-Identifier: MIT
# Clang in MSVC mode for 64-bit Windows (x64).
set(QVLIB_MSVC_TRIPLE x86_64-pc-windows-msvc)
set(QVLIB_MSVC_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-msvc-common.cmake)
