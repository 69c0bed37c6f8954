#include "platform/code_page.h"

namespace platform {

// Programs here write UTF-8; bytes that are not UTF-8 have no other reading.
std::optional<std::string> decode_console_output(std::string_view) { return std::nullopt; }

std::optional<std::string> decode_code_page(std::string_view, unsigned) { return std::nullopt; }

}  // namespace platform
