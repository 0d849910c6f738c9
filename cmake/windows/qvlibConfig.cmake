# SPDX-License-Identifier: MIT
# find_package(qvlib) for a Windows application, from the release archive: qvlib::qvlib is
# QVLIB.dll with its C header, linked through QVLIB.lib by Microsoft's toolchain (MSVC, clang-cl,
# or Clang in MSVC mode) and through libQVLIB.dll.a by MinGW; qvlib::cxx adds the C++20 interface
# qvlib.hpp. qvlibConfigVersion.cmake refuses an archive of the other width.
get_filename_component(_qvlib_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT TARGET qvlib::qvlib)
  if(MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
    set(_qvlib_import_library "${_qvlib_prefix}/lib/QVLIB.lib")
  else()
    set(_qvlib_import_library "${_qvlib_prefix}/lib/libQVLIB.dll.a")
  endif()
  add_library(qvlib::qvlib SHARED IMPORTED)
  set_target_properties(qvlib::qvlib PROPERTIES
    IMPORTED_LOCATION "${_qvlib_prefix}/bin/QVLIB.dll"
    IMPORTED_IMPLIB "${_qvlib_import_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${_qvlib_prefix}/include")
  add_library(qvlib::cxx INTERFACE IMPORTED)
  set_target_properties(qvlib::cxx PROPERTIES INTERFACE_LINK_LIBRARIES qvlib::qvlib
                                              INTERFACE_COMPILE_FEATURES cxx_std_20)
  unset(_qvlib_import_library)
endif()
unset(_qvlib_prefix)
set(qvlib_FOUND TRUE)
