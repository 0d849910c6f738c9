# SPDX-License-Identifier: MIT
# The Windows release archive, QVLIB-<version>-win64.zip or -win32.zip in <build>/packages:
# `cmake --build --preset mingw64 --target windows_release`. It holds the DLL and qvtool.exe, the
# import libraries of both toolchains (QVLIB.lib, libQVLIB.dll.a) and the .def file, the public
# headers, a CMake package for either toolchain (cmake/windows/qvlibConfig.cmake), the licence
# and a README for Windows (cmake/windows/README.txt).
include(CMakePackageConfigHelpers)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(release_width win64)
else()
  set(release_width win32)
endif()
set(release_name QVLIB-${PROJECT_VERSION}-${release_width})
set(release_dir ${PROJECT_BINARY_DIR}/packages)
# The version file also checks the width: a 32-bit project does not take the 64-bit archive.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/windows-release/qvlibConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
add_custom_target(
  windows_release
  COMMAND ${CMAKE_COMMAND} -DNAME=${release_name} -DOUTPUT_DIR=${release_dir}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DDLL=$<TARGET_FILE:qvlib>
          -DQVTOOL=$<TARGET_FILE:qvtool> -DMINGW_IMPLIB=$<TARGET_LINKER_FILE:qvlib>
          -DMSVC_IMPLIB=${PROJECT_BINARY_DIR}/src/QVLIB.lib -DDEF=${PROJECT_BINARY_DIR}/src/qvlib.def
          -DVERSION_FILE=${PROJECT_BINARY_DIR}/windows-release/qvlibConfigVersion.cmake -P
          ${CMAKE_CURRENT_LIST_DIR}/windows/MakeRelease.cmake
  VERBATIM)
add_dependencies(windows_release qvlib qvtool qvlib_msvc_import_lib)
