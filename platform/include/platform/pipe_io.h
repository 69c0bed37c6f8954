#pragma once
// Writing to a pipe whose reader may have stopped reading: bounded by a
// deadline instead of blocking for ever once the pipe is full.

#include <string_view>

#include "platform/os.h"
#include "platform/process.h"

namespace platform {

// Both ends of an anonymous pipe, neither inherited by children.
struct PipeEnds {
  FileHandle read;
  FileHandle write;
};
Result<PipeEnds> create_pipe();

// Makes writes to `handle` return at once instead of blocking. Affects only
// this end of the pipe.
Result<void> set_nonblocking(NativeHandle handle);

// Writes every byte of `bytes` to a non-blocking `handle`, waiting for room
// until `deadline`. True when all was written, false when the deadline
// passed first (part of the bytes may have been written).
Result<bool> write_all_until(NativeHandle handle, std::string_view bytes, Deadline deadline);

}  // namespace platform
