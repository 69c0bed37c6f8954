# Where `cmake --install` and the packages put each file. Two layouts:
#   portable  one folder: the programs at its top with skills/vexil-cmd/SKILL.md,
#             so the host started there finds the skill (the .tar.gz and the
#             Windows zip); the libraries in lib/, their headers in include/,
#             the CMake package in lib/cmake/Tallowfen
#   system    the usual folders under the prefix (/usr for the .deb): the
#             programs people start in bin/, the bundled skill servers in
#             lib/tallowfen (the host's own folder for them, never bin/), the
#             bundled skill in share/tallowfen/skills, manual pages in
#             share/man, documents in share/doc/<package>
set(TALLOWFEN_INSTALL_LAYOUT portable CACHE STRING "Installed layout: portable (one folder) or system (the .deb)")
set_property(CACHE TALLOWFEN_INSTALL_LAYOUT PROPERTY STRINGS portable system)
include(GNUInstallDirs)
if(TALLOWFEN_INSTALL_LAYOUT STREQUAL "system")
  if(WIN32)
    message(FATAL_ERROR "TALLOWFEN_INSTALL_LAYOUT=system is for Linux; a Windows install is one portable folder")
  endif()
  set(TALLOWFEN_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  # Programs only the host starts: a folder of the package's own, not the
  # multiarch library folder (they are no libraries).
  set(TALLOWFEN_INSTALL_SERVERDIR lib/tallowfen)
  set(TALLOWFEN_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(TALLOWFEN_INSTALL_SKILLSDIR ${CMAKE_INSTALL_DATADIR}/tallowfen/skills)
  set(TALLOWFEN_INSTALL_MANDIR ${CMAKE_INSTALL_MANDIR})
  # Each Debian package documents itself in share/doc/<package>; the guide,
  # the examples and the README go with the libraries.
  set(TALLOWFEN_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/libtallowfen-dev)
elseif(TALLOWFEN_INSTALL_LAYOUT STREQUAL "portable")
  set(TALLOWFEN_INSTALL_BINDIR .)
  set(TALLOWFEN_INSTALL_SERVERDIR .)
  set(TALLOWFEN_INSTALL_LIBDIR lib)
  set(TALLOWFEN_INSTALL_SKILLSDIR skills)
  set(TALLOWFEN_INSTALL_MANDIR "")
  set(TALLOWFEN_INSTALL_DOCDIR .)
else()
  message(FATAL_ERROR "TALLOWFEN_INSTALL_LAYOUT must be portable or system, not '${TALLOWFEN_INSTALL_LAYOUT}'")
endif()
# The host looks for the programs of "binary" skills in the folder of its
# own executable. In the system layout that folder is bin/, where every
# program of the system lives: there the host looks in the server folder
# instead, found from its own folder by this relative path (so an install
# under another prefix works alike).
set(TALLOWFEN_SERVER_DIR_FROM_HOST "")
if(NOT TALLOWFEN_INSTALL_SERVERDIR STREQUAL TALLOWFEN_INSTALL_BINDIR)
  file(RELATIVE_PATH TALLOWFEN_SERVER_DIR_FROM_HOST /root/${TALLOWFEN_INSTALL_BINDIR}
    /root/${TALLOWFEN_INSTALL_SERVERDIR})
endif()
# Our headers: include/tallowfen/ holds them all, so no generic name lands in
# the system's include folder: <tallowfen/rillwork/server.h>,
# <tallowfen/platform/os.h>, <tallowfen/tallowfen_qt/hostclient.h> through
# include/, and <tallowfen/result.h> and the shorter <rillwork/server.h>
# (the names the headers use among themselves) through include/tallowfen/.
set(TALLOWFEN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tallowfen)
set(TALLOWFEN_INSTALL_CMAKEDIR ${TALLOWFEN_INSTALL_LIBDIR}/cmake/Tallowfen)
