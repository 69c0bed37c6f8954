#include "fake_skill.h"

#include "platform/os.h"
#include "test_support.h"

namespace test_support {

std::string fake_server_path() { return (bin_dir() / "fake_mcp_server").string(); }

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
         "    install:\n      - id: main\n        kind: " + kind + "\n        package: " + package + "\n---\n# " + name +
         "\n";
}

void write_server_script(const std::filesystem::path& path, const std::string& mode, const tallowfen::Json& tools) {
  const auto tools_file = path.string() + ".tools.json";
  write_file(tools_file, tools.dump());
  write_file(path,
             "#!/bin/sh\nexec '" + fake_server_path() + "' --mode " + mode + " --tools-file '" + tools_file + "'\n",
             true);
}

void make_binary_skill(const std::filesystem::path& dir, const std::string& folder, const std::string& name,
                       const tallowfen::Json& tools, const std::string& mode, const std::string& openclaw_extra) {
  write_file(dir / folder / "SKILL.md", manifest(name, "binary", "srv", openclaw_extra));
  write_server_script(dir / folder / "srv", mode, tools);
}

void make_program_skill(const std::filesystem::path& dir, const std::string& folder, const std::string& name,
                        const std::vector<std::string>& args) {
  const auto program = dir / folder / ("srv" + std::string(platform::k_exe_suffix));
  write_file(dir / folder / "SKILL.md", manifest(name, "binary", "srv"));
  std::error_code ec;
  std::filesystem::create_hard_link(fake_server_path() + std::string(platform::k_exe_suffix), program, ec);
  if (ec) std::filesystem::copy_file(fake_server_path() + std::string(platform::k_exe_suffix), program);
  std::string lines;
  for (const auto& arg : args) lines += arg + "\n";
  write_file(program.string() + ".args", lines);
}

}  // namespace test_support
