// Linux: everything is read from /proc.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/process_resources.h"
#include "proc_stat_linux.h"

namespace platform {

using tallowfen::make_error;

namespace {

std::filesystem::path proc_dir(long id) { return std::filesystem::path("/proc") / std::to_string(id); }

Result<std::size_t> count_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++count;
  if (ec) return make_error(ec.message() + ": " + dir.string());
  return count;
}

}  // namespace

Result<ProcessResources> process_resources(long id) {
  // Every process is a child of "process 0".
  if (id <= 0) return not_a_process_id(id);
  ProcessResources resources;
  TALLOWFEN_TRY_ASSIGN(resources.open_handles, count_entries(proc_dir(id) / "fd"));
  TALLOWFEN_TRY_ASSIGN(resources.threads, count_entries(proc_dir(id) / "task"));
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long other = std::stol(name);
    const auto text = detail::read_proc_stat_text(other);
    const auto stat = text ? detail::parse_proc_stat(*text) : std::nullopt;
    if (stat && stat->parent == id) resources.children.push_back(ChildProcess{other, stat->ended()});
  }
  if (ec) return make_error(ec.message() + ": /proc");
  return resources;
}

Result<std::uint64_t> peak_memory_bytes(long id) {
  if (id <= 0) return not_a_process_id(id);
  std::ifstream in(proc_dir(id) / "status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return make_error("no peak memory figure for process " + std::to_string(id));
}

}  // namespace platform
