#pragma once
// Skill folders for tests whose servers are the scripted MCP server
// (tests/fixtures/fake_mcp_server), copied into the folder as its program.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "tallowfen/json_text.h"

namespace test_support {

std::string fake_server_path();

// Tool descriptors with these names, each with `description`.
tallowfen::Json tools_named(std::initializer_list<std::string> names, const std::string& description = "d");

// A SKILL.md with one install step; `openclaw_extra` is inserted as-is
// into the openclaw mapping (indented by four spaces).
std::string manifest(const std::string& name, const std::string& kind, const std::string& package,
                     const std::string& openclaw_extra = "");

// A server program `path` (the platform's executable suffix is added): a
// copy of the scripted server that runs in `mode` with `tools`, both kept in
// its side file.
void write_server_program(const std::filesystem::path& path, const std::string& mode, const tallowfen::Json& tools);

// A skill folder `dir`/`folder` whose "binary" server is such a program
// named srv.
void make_binary_skill(const std::filesystem::path& dir, const std::string& folder, const std::string& name,
                       const tallowfen::Json& tools, const std::string& mode = "normal",
                       const std::string& openclaw_extra = "");

// A skill folder `dir`/`folder` whose "binary" server is the scripted
// server program itself (linked in as srv, no script in front), started
// with `args` (kept in its side file).
void make_program_skill(const std::filesystem::path& dir, const std::string& folder, const std::string& name,
                        const std::vector<std::string>& args);

}  // namespace test_support
