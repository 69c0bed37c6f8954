#include "fake_skill.h"

#include "platform/file.h"
#include "platform/os.h"
#include "test_support.h"

namespace test_support {

std::string fake_server_path() {
  return platform::path_to_utf8(bin_dir() / ("fake_mcp_server" + std::string(platform::k_exe_suffix)));
}

tallowfen::Json tools_named(std::initializer_list<std::string> names, const std::string& description) {
  tallowfen::Json tools = tallowfen::Json::array();
  for (const auto& name : names) {
    tools.push_back(tallowfen::Json{
        {"description", description}, {"inputSchema", tallowfen::Json{{"type", "object"}}}, {"name", name}});
  }
  return tools;
}

std::string manifest(const std::string& name, const std::string& kind, const std::string& package,
                     const std::string& openclaw_extra) {
  return "---\nname: " + name + "\nmetadata:\n  openclaw:\n" + openclaw_extra +
         "    install:\n      - id: main\n        kind: " + kind + "\n        package: " + package + "\n---\n# " +
         name + "\n";
}

namespace {

// The scripted server as the program `path` (plus the platform's suffix),
// started with the options in `side` (see the server's side file).
void place_server_program(const std::filesystem::path& path, const tallowfen::Json& side) {
  namespace fs = std::filesystem;
  fs::path side_file = path;
  side_file += ".fixture.json";
  write_file(side_file, side.dump());
  fs::path program = path;
  program += std::string(platform::k_exe_suffix);
  fs::create_directories(program.parent_path());
  // A program already there is the same server (and may be running, which
  // some systems do not let us replace); only its side file changes.
  if (fs::exists(program)) return;
  // A hard link costs nothing; a copy serves where links are not possible.
  std::error_code ec;
  fs::create_hard_link(platform::path_from_utf8(fake_server_path()), program, ec);
  if (ec) fs::copy_file(platform::path_from_utf8(fake_server_path()), program);
}

}  // namespace

void write_server_program(const std::filesystem::path& path, const std::string& mode, const tallowfen::Json& tools) {
  std::filesystem::path tools_file = path;
  tools_file += ".tools.json";
  write_file(tools_file, tools.dump());
  place_server_program(path, tallowfen::Json{{"mode", mode}, {"tools_file", platform::path_to_utf8(tools_file)}});
}

void make_binary_skill(const std::filesystem::path& dir, const std::string& folder, const std::string& name,
                       const tallowfen::Json& tools, const std::string& mode, const std::string& openclaw_extra) {
  write_file(dir / folder / "SKILL.md", manifest(name, "binary", "srv", openclaw_extra));
  write_server_program(dir / folder / "srv", mode, tools);
}

void make_program_skill(const std::filesystem::path& dir, const std::string& folder, const std::string& name,
                        const std::vector<std::string>& args) {
  write_file(dir / folder / "SKILL.md", manifest(name, "binary", "srv"));
  place_server_program(dir / folder / "srv", tallowfen::Json{{"args", args}});
}

}  // namespace test_support
