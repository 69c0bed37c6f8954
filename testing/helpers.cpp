#include "testing/helpers.h"

#include <fstream>
#include <sstream>

#include "platform/file.h"

namespace test_support {

std::filesystem::path bin_dir() {
  static const std::filesystem::path dir = [] {
    auto exe = platform::current_executable();
    return exe ? exe->parent_path() : std::filesystem::path(TESTING_BIN_DIR);
  }();
  return dir;
}

std::filesystem::path program_path(const std::string& name) {
  return bin_dir() / (name + std::string(platform::k_exe_suffix));
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

void write_file(const std::filesystem::path& path, std::string_view text, bool executable) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (executable)
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_all(platform::NativeHandle handle) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = platform::read_some(handle, buffer, sizeof buffer);
    if (!n.ok() || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

void end_child(platform::Child& child) {
  (void)child.terminate();
  (void)child.wait();
}

void ChildEnder::end() {
  if (m_child == nullptr) return;
  end_child(*m_child);
  m_child = nullptr;
}

}  // namespace test_support
