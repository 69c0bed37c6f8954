#pragma once
// Pipes whose ends are chosen for overlapped or ordinary I/O. Internal to
// the platform layer.

#include "platform/pipe_io.h"

namespace platform::detail {

// A pipe with the read and the write end each overlapped or not. Neither
// end is inheritable. Anonymous pipes cannot do overlapped I/O, so this is a
// named pipe with a name nobody else uses.
Result<PipePair> make_pipe_ends(bool read_overlapped, bool write_overlapped);

}  // namespace platform::detail
