# SPDX-License-Identifier: MIT
# CPack's Debian generator without the postinst and postrm that it writes to call ldconfig for a
# package with a shared library in the loader's folders: Debian wants the ldconfig trigger
# instead, which cmake/Install.cmake adds to that package's control files. CPack reads this file
# in place of its own because cmake/Install.cmake puts this folder in CPACK_MODULE_PATH.
include(${CMAKE_ROOT}/Modules/Internal/CPack/CPackDeb.cmake)
set(GEN_CPACK_DEBIAN_GENERATE_POSTINST 0)
set(GEN_CPACK_DEBIAN_GENERATE_POSTRM 0)
