#pragma once
// Skill folders for tests whose servers are the scripted MCP server
// (tests/fixtures/fake_mcp_server) behind a small wrapper script.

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

// An executable script `path` that starts the scripted server in `mode`
// with `tools`, kept in `path` + ".tools.json".
void write_server_script(const std::filesystem::path& path, const std::string& mode, const tallowfen::Json& tools);

// A skill folder `dir`/`folder` whose "binary" server is a script named srv.
void make_binary_skill(const std::filesystem::path& dir, const std::string& folder, const std::string& name,
                       const tallowfen::Json& tools, const std::string& mode = "normal",
                       const std::string& openclaw_extra = "");

// A skill folder `dir`/`folder` whose "binary" server is the scripted
// server program itself (linked in as srv, no script in front), started
// with `args` (kept in srv.args beside it).
void make_program_skill(const std::filesystem::path& dir, const std::string& folder, const std::string& name,
                        const std::vector<std::string>& args);

}  // namespace test_support
