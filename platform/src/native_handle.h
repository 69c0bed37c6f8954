#pragma once
// Inside the platform layer only: the one OS call that FileHandle, written
// once for every system, needs from each OS's source file.

#include "platform/os.h"

namespace platform::detail {

// Closes `handle`, which is valid; what the OS reports is ignored, as a
// handle is closed only once whatever it says.
void close_native_handle(NativeHandle handle);

}  // namespace platform::detail
