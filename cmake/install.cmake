# What `cmake --install` puts into the prefix and the packages carry: the
# programs, the bundled skill, the libraries for skill servers (rillwork with
# our base, platform and common code) and for Qt applications (the Qt
# client), their headers, the CMake package Tallowfen, the README, licence,
# guide and examples. The folders come from cmake/install_layout.cmake.
# Every file belongs to one component, which the .deb makes a package of:
#   runtime  the host, vexil-cmd and the bundled skill (tallowfen-skill-host)
#   dev      the libraries, headers, CMake and pkg-config files, guide and
#            examples (libtallowfen-dev)
#   console  the Skill Console (tallowfen-skill-console)
# The archives of the portable layout hold all of them.
include(CMakePackageConfigHelpers)

install(TARGETS tallowfen-skill-host RUNTIME DESTINATION ${TALLOWFEN_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS vexil-cmd RUNTIME DESTINATION ${TALLOWFEN_INSTALL_SERVERDIR} COMPONENT runtime)
install(FILES skills/vexil-cmd/SKILL.md DESTINATION ${TALLOWFEN_INSTALL_SKILLSDIR}/vexil-cmd COMPONENT runtime)

# The libraries, under the names the package gives them. Each states the
# C++ standard its headers need, so a consumer built for an older one is
# raised to it; each is position-independent (a shared plugin links the
# static ones); shared, each is named for the minor version (0.x: each minor
# version may change the libraries).
set(tallowfen_installed_libs tallowfen_platform tallowfen_common rillwork)
if(TALLOWFEN_WITH_QT)
  list(APPEND tallowfen_installed_libs tallowfen_qt_client)
endif()
set_target_properties(tallowfen_base PROPERTIES EXPORT_NAME Base)
set_target_properties(tallowfen_platform PROPERTIES EXPORT_NAME Platform)
set_target_properties(tallowfen_common PROPERTIES EXPORT_NAME Common)
set_target_properties(rillwork PROPERTIES EXPORT_NAME Rillwork)
target_compile_features(tallowfen_base INTERFACE cxx_std_20)
foreach(lib IN LISTS tallowfen_installed_libs)
  target_compile_features(${lib} PUBLIC cxx_std_20)
  set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  if(TALLOWFEN_SHARED)
    # Each finds the others beside itself, wherever the install is.
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()
# Headers under include/tallowfen/ (tallowfen/rillwork/server.h and so on);
# include/tallowfen itself stays on the path for the shorter names the
# headers use among themselves.
set(tallowfen_include_dirs ${CMAKE_INSTALL_INCLUDEDIR} ${TALLOWFEN_INSTALL_INCLUDEDIR})
install(TARGETS tallowfen_base tallowfen_platform tallowfen_common rillwork EXPORT TallowfenTargets
  ARCHIVE DESTINATION ${TALLOWFEN_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${TALLOWFEN_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${tallowfen_include_dirs})
install(DIRECTORY base/include/ platform/include/ common/include/ rillwork/include/
  DESTINATION ${TALLOWFEN_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/common/generated/tallowfen/version.h
  DESTINATION ${TALLOWFEN_INSTALL_INCLUDEDIR}/tallowfen COMPONENT dev)
install(EXPORT TallowfenTargets NAMESPACE Tallowfen:: DESTINATION ${TALLOWFEN_INSTALL_CMAKEDIR} COMPONENT dev)
# The build folder is a package too (Tallowfen_DIR=BUILD): its targets use
# the headers of the source tree, also under the installed names
# (tallowfen/rillwork/..., through links in BUILD/include/tallowfen).
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/include/tallowfen)
foreach(link platform/include/platform rillwork/include/rillwork qt/client/tallowfen_qt)
  get_filename_component(name ${link} NAME)
  if(NOT EXISTS ${PROJECT_BINARY_DIR}/include/tallowfen/${name})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${link} ${PROJECT_BINARY_DIR}/include/tallowfen/${name} SYMBOLIC)
  endif()
endforeach()
target_include_directories(tallowfen_base INTERFACE $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
export(EXPORT TallowfenTargets NAMESPACE Tallowfen:: FILE ${PROJECT_BINARY_DIR}/TallowfenTargets.cmake)
set(TALLOWFEN_BUILT_COMPONENTS Rillwork)

if(TALLOWFEN_WITH_QT)
  install(TARGETS tallowfen_qt_client EXPORT TallowfenQtClientTargets
    ARCHIVE DESTINATION ${TALLOWFEN_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${TALLOWFEN_INSTALL_LIBDIR} COMPONENT dev
    INCLUDES DESTINATION ${tallowfen_include_dirs})
  set_target_properties(tallowfen_qt_client PROPERTIES EXPORT_NAME QtClient)
  install(DIRECTORY qt/client/tallowfen_qt DESTINATION ${TALLOWFEN_INSTALL_INCLUDEDIR} COMPONENT dev
    FILES_MATCHING PATTERN "*.h")
  install(EXPORT TallowfenQtClientTargets NAMESPACE Tallowfen:: DESTINATION ${TALLOWFEN_INSTALL_CMAKEDIR}
    COMPONENT dev)
  export(EXPORT TallowfenQtClientTargets NAMESPACE Tallowfen:: FILE ${PROJECT_BINARY_DIR}/TallowfenQtClientTargets.cmake)
  list(APPEND TALLOWFEN_BUILT_COMPONENTS QtClient)
endif()

# A stripped install (every package) also takes the debug information out
# of the static libraries: nine tenths of their size, and it names folders of
# the machine that built them.
foreach(lib IN LISTS tallowfen_installed_libs)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TALLOWFEN_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${lib}>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT dev)
endforeach()

# The versions of the libraries the package's libraries were built against
# (fmt's and spdlog's symbols carry their major version), for its
# find_dependency calls; header-only on Windows.
foreach(dep nlohmann_json fmt spdlog Qt6)
  set(TALLOWFEN_${dep}_VERSION "${${dep}_VERSION}")
endforeach()
configure_package_config_file(cmake/TallowfenConfig.cmake.in ${PROJECT_BINARY_DIR}/package/TallowfenConfig.cmake
  INSTALL_DESTINATION ${TALLOWFEN_INSTALL_CMAKEDIR} NO_SET_AND_CHECK_MACRO)
configure_package_config_file(cmake/TallowfenConfig.cmake.in ${PROJECT_BINARY_DIR}/TallowfenConfig.cmake
  INSTALL_DESTINATION ${PROJECT_BINARY_DIR} NO_SET_AND_CHECK_MACRO)
# 0.x: a newer minor version may change what the package gives.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TallowfenConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/TallowfenConfig.cmake
  ${PROJECT_BINARY_DIR}/TallowfenConfigVersion.cmake DESTINATION ${TALLOWFEN_INSTALL_CMAKEDIR} COMPONENT dev)
if(WIN32)
  # A skill server cross-built against this prefix: the header-only
  # libraries as the build used them, and the toolchain file.
  install(FILES cmake/TallowfenWindowsHeaders.cmake cmake/mingw-w64-x86_64.cmake
    DESTINATION ${TALLOWFEN_INSTALL_CMAKEDIR} COMPONENT dev)
  file(COPY cmake/TallowfenWindowsHeaders.cmake cmake/mingw-w64-x86_64.cmake DESTINATION ${PROJECT_BINARY_DIR})
endif()

# pkg-config files: tallowfen-rillwork and, with Qt, tallowfen-qt-client.
# Static libraries name the libraries beneath them on their Libs line.
include(cmake/pkg_config.cmake)

# For the people who use and build on it. A Debian package states its
# licence in its copyright file instead.
install(FILES docs/package-readme.md DESTINATION ${TALLOWFEN_INSTALL_DOCDIR} RENAME README.md COMPONENT dev)
if(NOT TALLOWFEN_INSTALL_LAYOUT STREQUAL "system")
  install(FILES LICENSE DESTINATION ${TALLOWFEN_INSTALL_DOCDIR} COMPONENT runtime)
endif()
install(FILES docs/writing-a-skill.md DESTINATION ${TALLOWFEN_INSTALL_DOCDIR}/docs COMPONENT dev)
# (not a build folder someone made inside an example)
install(DIRECTORY examples/ DESTINATION ${TALLOWFEN_INSTALL_DOCDIR}/examples USE_SOURCE_PERMISSIONS COMPONENT dev
  PATTERN "build*" EXCLUDE)

if(TALLOWFEN_INSTALL_LAYOUT STREQUAL "system")
  include(cmake/debian.cmake)
else()
  # The packages: a .tar.gz (Linux) or a zip (Windows) of the portable
  # layout, every component in one folder. Programs are stripped of their
  # symbols.
  set(CPACK_PACKAGE_NAME tallowfen)
  set(CPACK_PACKAGE_VENDOR tallowfen)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Skill host for desktop AI applications, with its skill server libraries")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-x86_64)
  else()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
  endif()
  include(CPack)
endif()
