#pragma once
// How both programs end once their work and their release are done.

namespace tallowfen {

// Flushes standard output, standard error and the log sink, then ends the
// process with `status` at once: no exit handler and no static destructor
// runs. Threads that are still running (the readers of servers that outlive
// the host) are stopped where they are instead of racing those destructors,
// which could hang the exit or crash it.
[[noreturn]] void end_program(int status);

}  // namespace tallowfen
