# SPDX-License-Identifier: MIT
# Installation and packaging: the library with its soname links, the header, a pkg-config file
# and a CMake package (find_package(qvlib) gives qvlib::qvlib), the programs with their man
# pages, the emulator's scenarios, and Debian packages of them through CPack.
include(CMakePackageConfigHelpers)

# The target `installable` builds every target that the rules below install, and nothing else
# (no tests or benchmarks), in a build that has tests too. (The install preset builds no tests:
# its whole build is what installs.) A target installed here, or by a folder of its own, is named
# here too.
qvlib_target_group(installable qvlib qvtool qvemu ifd-qvlib)

set(QVLIB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvlib)

install(TARGETS qvlib qvlib_cxx EXPORT qvlibTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# The public headers: the C interface and the header-only C++ interface over it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

install(EXPORT qvlibTargets NAMESPACE qvlib:: DESTINATION ${QVLIB_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qvlibConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/qvlibConfig.cmake
                              INSTALL_DESTINATION ${QVLIB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvlibConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qvlibConfig.cmake ${PROJECT_BINARY_DIR}/qvlibConfigVersion.cmake
        DESTINATION ${QVLIB_CMAKE_DIR} COMPONENT development)

# The .pc file is written at install time, so that its paths name the prefix actually installed
# to (cmake --install --prefix, or /usr inside the Debian package).
install(CODE "
  set(QVLIB_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/qvlib.pc.in\")
  set(QVLIB_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QVLIB_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/WritePkgConfig.cmake\")
" COMPONENT development)

# Installed programs find the installed library wherever the prefix is moved to.
file(RELATIVE_PATH qvlib_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(program qvtool qvemu)
  if(TARGET ${program})
    if(NOT WIN32)
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${qvlib_bin_to_lib}")
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# gzip_file(SOURCE OUTPUT): OUTPUT is SOURCE compressed as Debian wants its documentation (gzip
# -9, no name or time stamp, so that two builds give the same bytes), made by the `all` build.
function(gzip_file source output)
  add_custom_command(OUTPUT ${output} COMMAND gzip -9nc ${source} > ${output} DEPENDS ${source}
                     VERBATIM)
  string(MAKE_C_IDENTIFIER ${output} target)
  add_custom_target(${target} ALL DEPENDS ${output})
  add_dependencies(installable ${target})
endfunction()

if(NOT WIN32)
  foreach(page ${PROJECT_SOURCE_DIR}/tools/qvtool/qvtool.1 ${PROJECT_SOURCE_DIR}/emulator/qvemu.1)
    if(EXISTS ${page})
      get_filename_component(name ${page} NAME)
      gzip_file(${page} ${PROJECT_BINARY_DIR}/man/${name}.gz)
      install(FILES ${PROJECT_BINARY_DIR}/man/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
              COMPONENT tools)
    endif()
  endforeach()
endif()

if(TARGET qvemu AND EXISTS ${PROJECT_SOURCE_DIR}/emulator/scenarios)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/emulator/scenarios/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/qvlib/scenarios COMPONENT tools
          FILES_MATCHING PATTERN "*.json")
endif()
# The Wireshark dissector of the capture files that the library and qvemu write.
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/qvlib.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qvlib/wireshark COMPONENT tools)
# The Python package, where Debian's python3 finds the modules of Debian packages.
if(NOT WIN32)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/qvlib DESTINATION lib/python3/dist-packages
          COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "py.typed"
          PATTERN "__pycache__" EXCLUDE)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT development)
# The licence, as the machine-readable copyright file that Debian packages carry.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT development)

# Debian packages, one per install component. dpkg-shlibdeps fills in the C library and C++
# runtime dependencies; a dependency between components becomes one between their packages at
# the same version.
# Who answers for the packages (their Maintainer field and changelog): whoever builds packages to
# hand out sets their own address here.
set(QVLIB_PACKAGE_MAINTAINER "The QVLIB developers <qvlib-devel@example.org>" CACHE STRING
    "Maintainer of the Debian packages, as \"Name <address>\"")
# Every package carries the licence as its machine-readable copyright file and a changelog, both
# in its own documentation folder. They are installed for the package only (EXCLUDE_FROM_ALL: a
# component install, as CPack makes, takes them; a full install has the copyright file once, in
# the project's documentation folder).
string(TIMESTAMP QVLIB_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog
               @ONLY)
gzip_file(${PROJECT_BINARY_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)

#   qvlib_add_package(COMPONENT PACKAGE name SECTION section SUMMARY line DESCRIPTION text
#                     [DEPENDS component...])
# makes the install component COMPONENT into the package NAME. Only the components named here
# are packaged (tests/install checks that every installed file is in one of the packages). The
# description's lines are at most 79 characters long, as Debian wants them.
function(qvlib_add_package component)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PACKAGE;SECTION;SUMMARY;DESCRIPTION" "DEPENDS")
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${arg_PACKAGE} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${arg_SECTION} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${arg_SUMMARY}\n${arg_DESCRIPTION}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DEPENDS ${arg_DEPENDS} PARENT_SCOPE)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  install(FILES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/copyright
                ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${arg_PACKAGE} COMPONENT ${component}
          EXCLUDE_FROM_ALL)
endfunction()

set(qvlib_about "QVLIB drives the QV7200 (13.56 MHz: ISO 14443 A/B, Mifare Classic,
ISO 15693) and QV8800 (2.4 GHz Qtag) contactless readers over a serial port or
the reader's USB driver.")
qvlib_add_package(runtime PACKAGE libqvlib1 SECTION libs
  SUMMARY "driver library for QV7200 and QV8800 contactless readers"
  DESCRIPTION "${qvlib_about}\nThis package holds the shared library.")
qvlib_add_package(development PACKAGE libqvlib-dev SECTION libdevel DEPENDS runtime
  SUMMARY "driver library for QV7200 and QV8800 contactless readers - development files"
  DESCRIPTION "${qvlib_about}
This package holds the C and C++ headers, the pkg-config file, the CMake
package (find_package(qvlib)), the documentation and the examples.")
qvlib_add_package(tools PACKAGE qvtool SECTION utils DEPENDS runtime
  SUMMARY "command-line tool and reader emulator for QV7200 and QV8800 readers"
  DESCRIPTION "${qvlib_about}
This package holds qvtool, which runs every operation of the library from the
shell, and qvemu, the reader emulator, with their manual pages and the
emulator's scenarios.")
# The PC/SC driver is built where pcsc-lite's headers are (drivers/pcsc).
if(TARGET ifd-qvlib)
  qvlib_add_package(pcsc PACKAGE libifd-qvlib SECTION libs DEPENDS runtime
    SUMMARY "PC/SC driver for QV7200 contactless readers"
    DESCRIPTION "${qvlib_about}
This package holds the reader driver (IFD handler) that pcscd loads for a
QV7200, and an example reader.conf.d entry.")
endif()
# The library's package activates the loader's cache trigger instead of calling ldconfig from
# maintainer scripts (cmake/cpack leaves CPack's scripts out).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
# Control files get Debian's modes (0644), not the source tree's.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/cpack)

if(NOT WIN32)
  # Pure Python, loading libqvlib.so.1 at run time: no ELF file tells dpkg-shlibdeps so.
  qvlib_add_package(python PACKAGE python3-qvlib SECTION python DEPENDS runtime
    SUMMARY "driver library for QV7200 and QV8800 contactless readers - Python 3 package"
    DESCRIPTION "${qvlib_about}\nThis package holds qvlib, the Python 3 interface to the library.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_PACKAGE_NAME qvlib)
set(CPACK_PACKAGE_VENDOR "QVLIB")
set(CPACK_PACKAGE_CONTACT "${QVLIB_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has a summary line of its own: CPack puts this one before them unless it is its
# own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
find_program(QVLIB_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QVLIB_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The programs' libqvlib.so.1 comes in another package of this build: dpkg-shlibdeps finds it
  # in the build tree, and the component dependency names its package.
  get_target_property(qvlib_build_dir qvlib BINARY_DIR)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${qvlib_build_dir})
endif()
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)

# The tests of the installed package and of qvtool from the shell. They are added here, after
# enable_testing() at the top level, since they exercise these rules and the installed layout.
if(QVLIB_BUILD_TESTS AND NOT WIN32)
  foreach(suite tool install)
    if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${suite}/CMakeLists.txt)
      add_subdirectory(${PROJECT_SOURCE_DIR}/tests/${suite} ${PROJECT_BINARY_DIR}/tests/${suite})
    endif()
  endforeach()
endif()
