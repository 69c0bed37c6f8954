#include <filesystem>

#include "platform/os.h"

namespace platform {

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tallowfen::make_error(os_error_text(ec.value()));
  return path;
}

}  // namespace platform
