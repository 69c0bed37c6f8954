#include "tallowfen/byte_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tallowfen {

Result<std::size_t> HandleSource::read_some(char* buffer, std::size_t size) {
  return platform::read_some(m_handle, buffer, size);
}

StringSource::StringSource(std::string bytes, std::size_t max_read)
    : m_bytes(std::move(bytes)), m_max_read(std::max<std::size_t>(max_read, 1)) {}

Result<std::size_t> StringSource::read_some(char* buffer, std::size_t size) {
  const std::size_t n = std::min({size, m_max_read, m_bytes.size() - m_at});
  if (n > 0) std::memcpy(buffer, m_bytes.data() + m_at, n);
  m_at += n;
  return n;
}

}  // namespace tallowfen
