# Installation and packaging: the library with its soname links, the header, a pkg-config file
# and a CMake package (find_package(qvlib) gives qvlib::qvlib), the programs with their man
# pages, the emulator's scenarios, and a Debian package through CPack.
include(CMakePackageConfigHelpers)

set(QVLIB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvlib)

install(TARGETS qvlib EXPORT qvlibTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/qvlib.h ${PROJECT_SOURCE_DIR}/include/qvlib.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)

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
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

foreach(page ${PROJECT_SOURCE_DIR}/tools/qvtool/qvtool.1 ${PROJECT_SOURCE_DIR}/emulator/qvemu.1)
  if(EXISTS ${page} AND NOT WIN32)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
endforeach()

if(TARGET qvemu AND EXISTS ${PROJECT_SOURCE_DIR}/emulator/scenarios)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/emulator/scenarios/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/qvlib/scenarios COMPONENT runtime
          FILES_MATCHING PATTERN "*.json")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT runtime FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT development)

# One Debian package with everything; dpkg-shlibdeps fills in the C++ runtime dependencies.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvlib)
set(CPACK_PACKAGE_VENDOR "QVLIB")
set(CPACK_PACKAGE_CONTACT "QVLIB maintainers <qvlib@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(QVLIB_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QVLIB_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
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
