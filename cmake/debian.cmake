# The Debian packages of the system layout, one per install component:
#   tallowfen-skill-host     the host, vexil-cmd and the bundled skill: what
#                            runs skills, with run-time libraries only
#   libtallowfen-dev         the libraries, headers, CMake and pkg-config
#                            files, the guide and the examples
#   tallowfen-skill-console  the Skill Console (when built with Qt 6)
# Each carries its copyright file (Debian's machine-readable format), its
# changelog, the manual pages of its programs and lintian's overrides
# (docs/debian/lintian-overrides, with their reasons).
set(tallowfen_maintainer "Tallowfen developers <dev@tallowfen.org>")
set(tallowfen_deb_release 1)
set(tallowfen_deb_version ${PROJECT_VERSION}-${tallowfen_deb_release})

set(tallowfen_deb_packages runtime tallowfen-skill-host dev libtallowfen-dev)
if(TALLOWFEN_WITH_QT)
  list(APPEND tallowfen_deb_packages console tallowfen-skill-console)
endif()

# The changelog, compressed reproducibly (no name, no time stamp).
find_program(TALLOWFEN_GZIP gzip REQUIRED)
configure_file(docs/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
set(tallowfen_deb_generated ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${TALLOWFEN_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)

# Manual pages: docs/man/PROGRAM.1, for the programs of each package.
set(tallowfen_man_runtime tallowfen-skill-host vexil-cmd)
set(tallowfen_man_console tallowfen-skill-console)
foreach(page ${tallowfen_man_runtime} ${tallowfen_man_console})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${TALLOWFEN_GZIP} -9nc ${PROJECT_SOURCE_DIR}/docs/man/${page}.1 > ${PROJECT_BINARY_DIR}/man/${page}.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}.1 VERBATIM)
  list(APPEND tallowfen_deb_generated ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(tallowfen_deb_files ALL DEPENDS ${tallowfen_deb_generated})

# Every component becomes a package: a file installed without one would
# make a package of its own ("Unspecified"), which the test command refuses.
set(CPACK_DEB_COMPONENT_INSTALL ON)
while(tallowfen_deb_packages)
  list(POP_FRONT tallowfen_deb_packages component package)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  # The one package of earlier builds held the files of all three.
  set(CPACK_DEBIAN_${upper}_PACKAGE_REPLACES "tallowfen (<< 0.1.0-1)")
  set(CPACK_DEBIAN_${upper}_PACKAGE_BREAKS "tallowfen (<< 0.1.0-1)")
  install(FILES docs/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  # lintian's overrides, each with its reason.
  install(FILES docs/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME ${package} COMPONENT ${component})
  foreach(page ${tallowfen_man_${component}})
    install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1.gz DESTINATION ${TALLOWFEN_INSTALL_MANDIR}/man1
      COMPONENT ${component})
  endforeach()
endwhile()

# The version each -dev package of this machine had when the libraries were
# built against it, without its Debian revision: the lowest that serves.
function(tallowfen_built_against out package)
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${package} OUTPUT_VARIABLE version
    RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND version)
    string(REGEX REPLACE "-[^-]*$" "" version "${version}")
    set(${out} "${package} (>= ${version})" PARENT_SCOPE)
  else()
    set(${out} "${package}" PARENT_SCOPE)
  endif()
endfunction()
tallowfen_built_against(tallowfen_dep_json nlohmann-json3-dev)
tallowfen_built_against(tallowfen_dep_fmt libfmt-dev)
tallowfen_built_against(tallowfen_dep_spdlog libspdlog-dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallowfen)
set(CPACK_PACKAGE_VENDOR tallowfen)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${tallowfen_deb_release})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${tallowfen_maintainer}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tallowfen.org/")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs load, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Directories and files with the modes Debian expects whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "skill host for desktop AI applications
tallowfen-skill-host finds skill folders (a SKILL.md manifest beside an MCP
tool server), starts each skill's server and serves its tools to a desktop
application in JSON lines on its standard input and output.
.
This package holds the host and vexil-cmd, a skill server whose tool
run_command runs a shell command, with its skill in
/usr/share/tallowfen/skills.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${tallowfen_dep_json}, ${tallowfen_dep_fmt}, ${tallowfen_dep_spdlog}")
if(TALLOWFEN_WITH_QT)
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", qt6-base-dev")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS tallowfen-skill-host)
set(CPACK_DEBIAN_DEV_DESCRIPTION "libraries for tallowfen skill servers and clients
rillwork is a C++ framework for MCP tool servers that tallowfen-skill-host
starts as skills; the Qt client library drives the host from a Qt
application.
.
This package holds the static libraries, their headers, the CMake package
Tallowfen and pkg-config files, the guide to writing a skill and examples
in C++, Python and Node.")

set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_CONSOLE_DESCRIPTION "Qt application to try the skills of tallowfen-skill-host
The Skill Console starts tallowfen-skill-host on skills folders, lists the
tools of every skill, calls a tool with arguments entered in a form and
shows its result and the host's log.")
# The console starts the host of the same version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_CONSOLE_DEPENDS runtime)

include(CPack)
