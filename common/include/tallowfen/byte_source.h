#pragma once
// Where the bytes of a JSON link come from. The line reader and the JSON-lines
// loop read through this interface, so the programs read their pipes and the
// tests and fuzz targets feed the same code plain strings.

#include <cstddef>
#include <string>

#include "platform/os.h"
#include "tallowfen/result.h"

namespace tallowfen {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to `size` (at least 1) bytes into `buffer`: how many were read,
  // 0 at end of input, or the read error.
  virtual Result<std::size_t> read_some(char* buffer, std::size_t size) = 0;

 protected:
  ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
};

// A pipe, file or standard stream, read without owning it. Blocks until
// bytes come, as platform::read_some does.
class HandleSource final : public ByteSource {
 public:
  explicit HandleSource(platform::NativeHandle handle) : m_handle(handle) {}
  Result<std::size_t> read_some(char* buffer, std::size_t size) override;

 private:
  platform::NativeHandle m_handle;
};

// Bytes held in memory, handed out at most `max_read` at a time (a read of a
// pipe also returns fewer bytes than asked for); then end of input.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string bytes, std::size_t max_read = k_unlimited);
  Result<std::size_t> read_some(char* buffer, std::size_t size) override;

  static constexpr std::size_t k_unlimited = static_cast<std::size_t>(-1);

 private:
  std::string m_bytes;
  std::size_t m_at = 0;
  std::size_t m_max_read;
};

}  // namespace tallowfen
