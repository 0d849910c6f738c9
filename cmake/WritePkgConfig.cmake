# SPDX-License-Identifier: MIT
# Runs at install time (from Install.cmake): writes qvlib.pc for the prefix being installed to.
set(QVLIB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(QVLIB_PC_DIR "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QVLIB_PC_LIBDIR}/pkgconfig")
# The mode of an installed data file, whatever the source tree's (a checkout made under umask 002
# has group-writable files).
configure_file("${QVLIB_PC_TEMPLATE}" "${QVLIB_PC_DIR}/qvlib.pc" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Installing: ${QVLIB_PC_DIR}/qvlib.pc")
