# Runs at install time (from Install.cmake): writes qvlib.pc for the prefix being installed to.
set(QVLIB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(QVLIB_PC_DIR "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QVLIB_PC_LIBDIR}/pkgconfig")
configure_file("${QVLIB_PC_TEMPLATE}" "${QVLIB_PC_DIR}/qvlib.pc" @ONLY)
message(STATUS "Installing: ${QVLIB_PC_DIR}/qvlib.pc")
