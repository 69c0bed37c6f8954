#pragma once
// Pipes between processes, and reading and writing them with a deadline, so
// that a peer that stopped reading or writing never blocks us for ever.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace platform {

// Both ends of a new pipe. Neither end is inherited by children started
// later, unless spawn hands one over as a child's standard stream.
struct PipePair {
  FileHandle read;
  FileHandle write;
};
Result<PipePair> make_pipe();

// Asks for room for `bytes` in the pipe behind `handle`, so that a long
// message passes in fewer, larger transfers. Best effort: the system may cap
// or refuse it, and a handle that is no pipe is left as it is.
void enlarge_pipe(NativeHandle handle, std::size_t bytes);

// Writes every byte of `bytes` to a pipe end made by make_pipe or spawn,
// waiting for room until `deadline`. On timed_out part of the bytes may have
// been written. No busy polling: the call sleeps until room comes.
Result<Completion> write_all_until(NativeHandle handle, std::string_view bytes, Deadline deadline);

// write_all_until for one pipe end that is written again and again: what
// the end needs for writes with a deadline is set up once, here, instead of
// being looked at on every write. Does not own the handle, which must
// outlive it. One write at a time: callers that write from several threads
// hold their own lock around each write.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(NativeHandle handle);

  Result<Completion> write_all_until(std::string_view bytes, Deadline deadline) const;

 private:
  NativeHandle m_handle = k_invalid_handle;
  // Why the end could not be set up, when it could not.
  std::string m_setup_error;
  // What the set-up learnt, on systems whose writes need more than the
  // handle: how the handle is written, and an object the writes wait on.
  [[maybe_unused]] int m_mode = 0;
  [[maybe_unused]] FileHandle m_wait_object;
};

struct ReadOutcome {
  Completion completion = Completion::done;
  // Bytes read when done; 0 means end of stream.
  std::size_t size = 0;
};
// Reads up to `size` bytes from a pipe end made by make_pipe or spawn, or
// gives up when `deadline` passes with nothing to read.
Result<ReadOutcome> read_some_until(NativeHandle handle, char* buffer, std::size_t size, Deadline deadline);

}  // namespace platform
