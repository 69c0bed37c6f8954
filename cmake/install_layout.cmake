# Where `cmake --install` and the packages put each file. Two layouts:
#   portable  one folder: the programs at its top with skills/vexil-cmd/SKILL.md,
#             so the host started there finds the skill (the .tar.gz and the
#             Windows zip); the libraries in lib/, their headers in include/,
#             the CMake package in lib/cmake/Tallowfen
#   system    the usual folders under the prefix (/usr for the .deb): programs
#             in bin/, the bundled skill in share/tallowfen/skills, documents in
#             share/doc/tallowfen
set(TALLOWFEN_INSTALL_LAYOUT portable CACHE STRING "Installed layout: portable (one folder) or system (the .deb)")
set_property(CACHE TALLOWFEN_INSTALL_LAYOUT PROPERTY STRINGS portable system)
include(GNUInstallDirs)
if(TALLOWFEN_INSTALL_LAYOUT STREQUAL "system")
  if(WIN32)
    message(FATAL_ERROR "TALLOWFEN_INSTALL_LAYOUT=system is for Linux; a Windows install is one portable folder")
  endif()
  set(TALLOWFEN_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(TALLOWFEN_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(TALLOWFEN_INSTALL_SKILLSDIR ${CMAKE_INSTALL_DATADIR}/tallowfen/skills)
  set(TALLOWFEN_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/tallowfen)
elseif(TALLOWFEN_INSTALL_LAYOUT STREQUAL "portable")
  set(TALLOWFEN_INSTALL_BINDIR .)
  set(TALLOWFEN_INSTALL_LIBDIR lib)
  set(TALLOWFEN_INSTALL_SKILLSDIR skills)
  set(TALLOWFEN_INSTALL_DOCDIR .)
else()
  message(FATAL_ERROR "TALLOWFEN_INSTALL_LAYOUT must be portable or system, not '${TALLOWFEN_INSTALL_LAYOUT}'")
endif()
# Our headers keep their own folders (tallowfen/, platform/, rillwork/,
# tallowfen_qt/) under one root of their own, so no generic name lands in the
# system's include folder.
set(TALLOWFEN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tallowfen)
set(TALLOWFEN_INSTALL_CMAKEDIR ${TALLOWFEN_INSTALL_LIBDIR}/cmake/Tallowfen)
