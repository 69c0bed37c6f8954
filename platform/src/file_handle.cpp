// FileHandle for every system; only the close itself is the OS's.

#include "native_handle.h"
#include "platform/os.h"

namespace platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    m_handle = other.release();
  }
  return *this;
}

void FileHandle::close() {
  if (m_handle != k_invalid_handle) {
    detail::close_native_handle(m_handle);
    m_handle = k_invalid_handle;
  }
}

}  // namespace platform
