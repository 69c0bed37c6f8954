# What `cmake --install` puts into the prefix and the packages carry: the
# programs, the bundled skill, the libraries for skill servers (rillwork with
# our base, platform and common code) and for Qt applications (the Qt
# client), their headers, the CMake package Tallowfen, the README, licence,
# guide and examples. The folders come from cmake/install_layout.cmake.
include(CMakePackageConfigHelpers)

install(TARGETS tallowfen-skill-host vexil-cmd RUNTIME DESTINATION ${TALLOWFEN_INSTALL_BINDIR})
install(FILES skills/vexil-cmd/SKILL.md DESTINATION ${TALLOWFEN_INSTALL_SKILLSDIR}/vexil-cmd)

# The libraries, under the names the package gives them.
set_target_properties(tallowfen_base PROPERTIES EXPORT_NAME Base)
set_target_properties(tallowfen_platform PROPERTIES EXPORT_NAME Platform)
set_target_properties(tallowfen_common PROPERTIES EXPORT_NAME Common)
set_target_properties(rillwork PROPERTIES EXPORT_NAME Rillwork)
install(TARGETS tallowfen_base tallowfen_platform tallowfen_common rillwork EXPORT TallowfenTargets
  ARCHIVE DESTINATION ${TALLOWFEN_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${TALLOWFEN_INSTALL_INCLUDEDIR})
install(DIRECTORY base/include/ platform/include/ common/include/ rillwork/include/
  DESTINATION ${TALLOWFEN_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/common/generated/tallowfen/version.h
  DESTINATION ${TALLOWFEN_INSTALL_INCLUDEDIR}/tallowfen)
install(EXPORT TallowfenTargets NAMESPACE Tallowfen:: DESTINATION ${TALLOWFEN_INSTALL_CMAKEDIR})
set(TALLOWFEN_BUILT_COMPONENTS Rillwork)

if(TALLOWFEN_WITH_QT)
  install(TARGETS tallowfen_qt_client EXPORT TallowfenQtClientTargets
    ARCHIVE DESTINATION ${TALLOWFEN_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${TALLOWFEN_INSTALL_INCLUDEDIR})
  set_target_properties(tallowfen_qt_client PROPERTIES EXPORT_NAME QtClient)
  install(DIRECTORY qt/client/tallowfen_qt DESTINATION ${TALLOWFEN_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
  install(EXPORT TallowfenQtClientTargets NAMESPACE Tallowfen:: DESTINATION ${TALLOWFEN_INSTALL_CMAKEDIR})
  list(APPEND TALLOWFEN_BUILT_COMPONENTS QtClient)
endif()

# A stripped install (every package) also takes the debug information out
# of the static libraries: nine tenths of their size, and it names folders of
# the machine that built them.
set(tallowfen_installed_libs rillwork tallowfen_common tallowfen_platform)
if(TALLOWFEN_WITH_QT)
  list(APPEND tallowfen_installed_libs tallowfen_qt_client)
endif()
foreach(lib IN LISTS tallowfen_installed_libs)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TALLOWFEN_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${lib}>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endforeach()

configure_package_config_file(cmake/TallowfenConfig.cmake.in ${PROJECT_BINARY_DIR}/package/TallowfenConfig.cmake
  INSTALL_DESTINATION ${TALLOWFEN_INSTALL_CMAKEDIR} NO_SET_AND_CHECK_MACRO)
# 0.x: a newer minor version may change what the package gives.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/TallowfenConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/TallowfenConfig.cmake
  ${PROJECT_BINARY_DIR}/package/TallowfenConfigVersion.cmake DESTINATION ${TALLOWFEN_INSTALL_CMAKEDIR})
if(WIN32)
  # A skill server cross-built against this prefix: the header-only
  # libraries as the build used them, and the toolchain file.
  install(FILES cmake/TallowfenWindowsHeaders.cmake cmake/mingw-w64-x86_64.cmake
    DESTINATION ${TALLOWFEN_INSTALL_CMAKEDIR})
endif()

# For the people who use and build on it.
install(FILES docs/package-readme.md DESTINATION ${TALLOWFEN_INSTALL_DOCDIR} RENAME README.md)
install(FILES LICENSE DESTINATION ${TALLOWFEN_INSTALL_DOCDIR})
install(FILES docs/writing-a-skill.md DESTINATION ${TALLOWFEN_INSTALL_DOCDIR}/docs)
# (not a build folder someone made inside an example)
install(DIRECTORY examples/ DESTINATION ${TALLOWFEN_INSTALL_DOCDIR}/examples USE_SOURCE_PERMISSIONS
  PATTERN "build*" EXCLUDE)

# The packages: a .tar.gz (Linux) or a zip (Windows) of the portable layout,
# a .deb of the system layout. Programs are stripped of their symbols.
set(CPACK_PACKAGE_NAME tallowfen)
set(CPACK_PACKAGE_VENDOR tallowfen)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Skill host for desktop AI applications, with its skill server libraries")
set(CPACK_PACKAGE_DESCRIPTION
  "tallowfen-skill-host starts skills (MCP tool servers beside a SKILL.md manifest) and serves their tools\
 to a desktop application over JSON lines. With vexil-cmd (a shell command skill), the Skill Console,\
 rillwork (a C++ framework for skill servers) and the Qt client library, their headers and CMake package.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
if(TALLOWFEN_INSTALL_LAYOUT STREQUAL "system")
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tallowfen developers <tallowfen@localhost>")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  # The libraries the programs load, found by dpkg-shlibdeps; and what the
  # CMake package needs to build against the libraries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "nlohmann-json3-dev (>= 3.10), libspdlog-dev, libfmt-dev")
  if(TALLOWFEN_WITH_QT)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", qt6-base-dev")
  endif()
elseif(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
include(CPack)
