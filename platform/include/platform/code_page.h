#pragma once
// Text that console programs write in the console's code page. Windows
// console programs write to a pipe in the code page of their console (the
// OEM code page unless changed), not in UTF-8; POSIX programs write UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// `bytes` decoded from the code page that console programs started by this
// process write in: on Windows the output code page of this process's
// console, or the system's OEM code page when it has none. None where
// programs write UTF-8 anyway (POSIX).
std::optional<std::string> decode_console_output(std::string_view bytes);

// `bytes` decoded from the Windows code page with that number; none on
// POSIX, or when the system does not know the code page.
std::optional<std::string> decode_code_page(std::string_view bytes, unsigned code_page);

}  // namespace platform
