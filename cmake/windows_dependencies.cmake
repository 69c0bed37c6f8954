# Libraries for the Windows cross build. The header-only ones come from
# Debian's own packages (nlohmann/json, RapidJSON, CLI11, fmt and spdlog in
# header-only mode), seen through a folder of links so that the cross compiler never sees
# the build machine's other headers. libyaml and GoogleTest are built for
# Windows by scripts/dev.sh into TALLOWFEN_WINDOWS_DEPS.
set(TALLOWFEN_WINDOWS_DEPS "" CACHE PATH "Prefix holding libyaml and GoogleTest built for Windows")

# nlohmann/json, fmt and spdlog the same way as for a skill server built
# against the installed package.
include(${CMAKE_CURRENT_LIST_DIR}/TallowfenWindowsHeaders.cmake)
set(tallowfen_header_links ${CMAKE_BINARY_DIR}/windows-headers)
tallowfen_json_and_log_targets(${tallowfen_header_links})
tallowfen_header_links(${tallowfen_header_links} ${TALLOWFEN_WINDOWS_HEADER_ROOT} CLI rapidjson)
set(RAPIDJSON_INCLUDE_DIR ${tallowfen_header_links} CACHE PATH "")
tallowfen_header_library(CLI11::CLI11 ${tallowfen_header_links})

find_path(TALLOWFEN_YAML_INCLUDE yaml.h REQUIRED)
find_library(TALLOWFEN_YAML_LIBRARY NAMES yaml REQUIRED)
add_library(PkgConfig::YAML INTERFACE IMPORTED GLOBAL)
# A static libyaml: without this every function is declared dllimport.
set_target_properties(PkgConfig::YAML PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TALLOWFEN_YAML_INCLUDE}
  INTERFACE_LINK_LIBRARIES ${TALLOWFEN_YAML_LIBRARY}
  INTERFACE_COMPILE_DEFINITIONS YAML_DECLARE_STATIC)

if(TALLOWFEN_WINDOWS_DEPS)
  set(GTest_DIR ${TALLOWFEN_WINDOWS_DEPS}/lib/cmake/GTest CACHE PATH "")
endif()
