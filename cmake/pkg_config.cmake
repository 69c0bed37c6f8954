# pkg-config files for the libraries of the package, beside its CMake
# package: `pkg-config --cflags --libs tallowfen-rillwork` (and
# tallowfen-qt-client when built with Qt 6). Their headers need C++20.
if(IS_ABSOLUTE "${TALLOWFEN_INSTALL_LIBDIR}")
  message(FATAL_ERROR "the library folder must be relative to the prefix")
endif()
if(TALLOWFEN_SHARED)
  # A shared library records what it needs itself.
  set(tallowfen_pc_libs_private "Libs.private: -pthread")
  set(tallowfen_pc_rillwork_libs "-lrillwork -ltallowfen_common -ltallowfen_platform")
else()
  set(tallowfen_pc_libs_private "")
  set(tallowfen_pc_rillwork_libs "-lrillwork -ltallowfen_common -ltallowfen_platform -pthread")
endif()
file(RELATIVE_PATH tallowfen_pc_up /root/${TALLOWFEN_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" tallowfen_pc_up "${tallowfen_pc_up}")

function(tallowfen_pkg_config name description requires libs)
  # The prefix is found from the file's own place, so a prefix install
  # moved elsewhere still works.
  file(WRITE ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc "prefix=\${pcfiledir}/${tallowfen_pc_up}
libdir=\${prefix}/${TALLOWFEN_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: ${name}
Description: ${description}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Cflags: -I\${includedir} -I\${includedir}/tallowfen
Libs: -L\${libdir} ${libs}
${tallowfen_pc_libs_private}
")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${TALLOWFEN_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endfunction()

if(NOT WIN32)
  tallowfen_pkg_config(tallowfen-rillwork "MCP server framework for tallowfen skill servers (C++20)"
    "nlohmann_json >= ${nlohmann_json_VERSION}, fmt >= ${fmt_VERSION}, spdlog >= ${spdlog_VERSION}"
    "${tallowfen_pc_rillwork_libs}")
  if(TALLOWFEN_WITH_QT)
    tallowfen_pkg_config(tallowfen-qt-client "Qt client of tallowfen-skill-host (C++20)" "Qt6Core >= ${Qt6_VERSION}"
      "-ltallowfen_qt_client")
  endif()
endif()
