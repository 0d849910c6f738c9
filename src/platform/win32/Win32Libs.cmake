# SPDX-License-Identifier: MIT
# Link settings of QVLIB.dll, included by src/CMakeLists.txt on Windows.
#
# The system libraries of the Win32 backend, and the compiler's runtime (libgcc, libstdc++,
# winpthreads) linked in statically, so that the DLL needs nothing but system DLLs: a user
# deploys one file.
target_link_libraries(qvlib PRIVATE setupapi advapi32 winmm)
if(MINGW)
  target_link_options(qvlib PRIVATE -static -static-libgcc -static-libstdc++)
endif()

# On i686 the exports are __stdcall: an application compiled with qvlib.h refers to them by
# their decorated names (QV7200_OpenReader@4), which the linker's import library, made from the
# undecorated .def, does not define. The import libraries are therefore made from the decorated
# names, importing each function by its undecorated name.
set(import_def ${CMAKE_CURRENT_BINARY_DIR}/qvlib.def)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  file(READ ${CMAKE_CURRENT_BINARY_DIR}/qvlib.def undecorated_def)
  string(REGEX REPLACE "  [A-Za-z0-9_]+ = ([A-Za-z0-9_@]+) " "  \\1 " decorated_def
                       "${undecorated_def}")
  set(import_def ${CMAKE_CURRENT_BINARY_DIR}/qvlib-decorated.def)
  file(WRITE ${import_def} "${decorated_def}")
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES ${QVLIB_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
  endif()
  add_custom_command(TARGET qvlib POST_BUILD
                     COMMAND ${CMAKE_DLLTOOL} --def ${import_def} --dllname QVLIB.dll --kill-at
                             --output-lib $<TARGET_LINKER_FILE:qvlib>
                     VERBATIM)
endif()

# QVLIB.lib, the import library for Microsoft's linker (and lld-link), made by LLVM's dlltool
# from the same table. On i686 --kill-at gives each decorated symbol (_QV7200_OpenReader@4) the
# name type "undecorate", so the program imports QV7200_OpenReader; every entry carries its
# ordinal as the import's hint.
find_program(QVLIB_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(QVLIB_LLVM_DLLTOOL)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(msvc_dlltool_args -m i386 --kill-at)
  else()
    set(msvc_dlltool_args -m i386:x86-64)
  endif()
  set(msvc_import_lib ${CMAKE_CURRENT_BINARY_DIR}/QVLIB.lib)
  add_custom_command(OUTPUT ${msvc_import_lib}
                     COMMAND ${QVLIB_LLVM_DLLTOOL} ${msvc_dlltool_args} -d ${import_def} -D QVLIB.dll
                             -l ${msvc_import_lib}
                     DEPENDS ${import_def} VERBATIM)
  add_custom_target(qvlib_msvc_import_lib ALL DEPENDS ${msvc_import_lib})
  install(FILES ${msvc_import_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
else()
  message(WARNING "llvm-dlltool not found: no QVLIB.lib for Microsoft's linker")
endif()
