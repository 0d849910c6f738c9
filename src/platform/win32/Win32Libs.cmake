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
# undecorated .def, does not define. The import library is therefore made again by dlltool from
# the decorated names, importing each function by its undecorated name.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  file(READ ${CMAKE_CURRENT_BINARY_DIR}/qvlib.def undecorated_def)
  string(REGEX REPLACE "  [A-Za-z0-9_]+ = ([A-Za-z0-9_@]+) " "  \\1 " decorated_def
                       "${undecorated_def}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/qvlib-decorated.def "${decorated_def}")
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES ${QVLIB_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
  endif()
  add_custom_command(TARGET qvlib POST_BUILD
                     COMMAND ${CMAKE_DLLTOOL} --def ${CMAKE_CURRENT_BINARY_DIR}/qvlib-decorated.def
                             --dllname QVLIB.dll --kill-at --output-lib $<TARGET_LINKER_FILE:qvlib>
                     VERBATIM)
endif()
