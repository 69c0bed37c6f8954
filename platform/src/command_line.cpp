#include "platform/command_line.h"

#include <algorithm>
#include <cwctype>
#include <map>

#include <fmt/format.h>

namespace platform {

void append_quoted_argument(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others
    // stand for themselves.
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

void append_batch_argument(std::string& line, std::string_view arg) {
  // The text holds no quote (check_batch_text), so only the backslashes
  // that end it stand before a quote: the closing one.
  std::size_t trailing = 0;
  while (trailing < arg.size() && arg[arg.size() - 1 - trailing] == '\\') ++trailing;
  line += '"';
  line += arg;
  line.append(trailing, '\\');
  line += '"';
}

tallowfen::Result<void> check_batch_text(std::string_view text, std::string_view what) {
  if (text.find_first_of(std::string_view("%\"\r\n\0", 5)) != std::string_view::npos) {
    return tallowfen::make_error(
        fmt::format("cannot pass {} '{}' to a batch file: it holds %, \", CR or LF", what, text));
  }
  return {};
}

std::string join_command_line(const std::vector<std::string>& argv, bool shell_text) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    if (shell_text && i + 1 == argv.size()) {
      line += '"' + argv[i] + '"';
    } else {
      append_quoted_argument(line, argv[i]);
    }
  }
  return line;
}

tallowfen::Result<std::string> batch_command_line(std::string_view cmd, std::string_view file,
                                                  const std::vector<std::string>& argv) {
  TALLOWFEN_TRY(check_batch_text(file, "the path"));
  std::string line;
  append_quoted_argument(line, cmd);
  line += " /d /v:off /s /c \"\"";
  line += file;
  line += '"';
  for (std::size_t i = 1; i < argv.size(); ++i) {
    TALLOWFEN_TRY(check_batch_text(argv[i], "the argument"));
    line += ' ';
    append_batch_argument(line, argv[i]);
  }
  line += '"';
  return line;
}

std::vector<std::string> split_search_list(std::string_view text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find(';', start), text.size());
    std::string part(text.substr(start, end - start));
    start = end + 1;
    if (part.size() >= 2 && part.front() == '"' && part.back() == '"') part = part.substr(1, part.size() - 2);
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return parts;
}

std::vector<std::string> program_extensions(const std::optional<std::string>& pathext) {
  auto extensions = split_search_list(pathext.value_or(""));
  if (extensions.empty()) return {".COM", ".EXE", ".BAT", ".CMD"};
  const auto is_exe = [](const std::string& ext) {
    return ext.size() == 4 && ext[0] == '.' && (ext[1] == 'E' || ext[1] == 'e') && (ext[2] == 'X' || ext[2] == 'x') &&
           (ext[3] == 'E' || ext[3] == 'e');
  };
  if (std::none_of(extensions.begin(), extensions.end(), is_exe)) extensions.emplace_back(".EXE");
  return extensions;
}

std::wstring environment_block(const std::vector<std::wstring>& inherited, const EnvironmentChanges& changes) {
  const auto upper = [](std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
  };
  std::map<std::wstring, std::wstring> entries;  // by upper-case name
  for (const auto& entry : inherited) {
    // Names such as "=C:" start with '='; look for the '=' after the first character.
    entries[upper(entry.substr(0, entry.find(L'=', 1)))] = entry;
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      entries[upper(name)] = name + L"=" + *value;
    } else {
      entries.erase(upper(name));
    }
  }
  std::wstring out;
  for (const auto& [key, entry] : entries) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

}  // namespace platform
