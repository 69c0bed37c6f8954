#pragma once
// Writing to a pipe whose reader may have stopped reading: bounded by a
// deadline instead of blocking for ever once the pipe is full.

#include <cstddef>
#include <string_view>

#include "platform/os.h"
#include "platform/process.h"

namespace platform {

// Makes writes to `handle` return at once instead of blocking. Affects only
// this end of the pipe.
Result<void> set_nonblocking(NativeHandle handle);

// Asks for room for `bytes` in the pipe behind `handle`, so that a long
// message passes in fewer, larger transfers. Best effort: the system may cap
// or refuse it, and a handle that is no pipe is left as it is.
void enlarge_pipe(NativeHandle handle, std::size_t bytes);

// Writes every byte of `bytes` to a non-blocking `handle`, waiting for room
// until `deadline`. True when all was written, false when the deadline
// passed first (part of the bytes may have been written).
Result<bool> write_all_until(NativeHandle handle, std::string_view bytes, Deadline deadline);

}  // namespace platform
