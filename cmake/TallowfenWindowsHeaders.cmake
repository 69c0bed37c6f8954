# nlohmann/json, fmt and spdlog for a Windows (MinGW-w64) cross build, the
# way tallowfen's own Windows build uses them: Debian's headers, header-only,
# seen through a folder of links so that the cross compiler never sees the
# build machine's other headers. Our cross build includes this file, and so
# does the installed CMake package of a Windows build, for the skill servers
# cross-built against it.

# Makes DIR hold a link to each header folder NAME... of ROOT.
function(tallowfen_header_links dir root)
  file(MAKE_DIRECTORY ${dir})
  foreach(name ${ARGN})
    if(NOT EXISTS ${dir}/${name})
      if(NOT EXISTS ${root}/${name})
        message(FATAL_ERROR "${root}/${name} not found: the Windows build uses Debian's headers from there")
      endif()
      file(CREATE_LINK ${root}/${name} ${dir}/${name} SYMBOLIC)
    endif()
  endforeach()
endfunction()

# One header-only library over DIR, unless a target of that name exists.
function(tallowfen_header_library name dir)
  if(NOT TARGET ${name})
    add_library(${name} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir})
  endif()
endfunction()

# nlohmann_json::nlohmann_json, fmt::fmt and spdlog::spdlog over the links in DIR.
function(tallowfen_json_and_log_targets dir)
  tallowfen_header_links(${dir} ${TALLOWFEN_WINDOWS_HEADER_ROOT} nlohmann fmt spdlog)
  tallowfen_header_library(nlohmann_json::nlohmann_json ${dir})
  if(NOT TARGET fmt::fmt)
    tallowfen_header_library(fmt::fmt ${dir})
    set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
  endif()
  if(NOT TARGET spdlog::spdlog)
    tallowfen_header_library(spdlog::spdlog ${dir})
    set_target_properties(spdlog::spdlog PROPERTIES
      INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL
      INTERFACE_LINK_LIBRARIES fmt::fmt)
  endif()
endfunction()

set(TALLOWFEN_WINDOWS_HEADER_ROOT /usr/include CACHE PATH
  "Folder holding Debian's nlohmann/, fmt/ and spdlog/ headers for the Windows build")
