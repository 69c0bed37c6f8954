#pragma once
// Servers the host has released, held until they have ended so that their
// exit is collected. The host never waits for a server and never terminates
// one, yet a server that has ended must not linger as a zombie for the
// host's whole life: a front-end that reloads often would pile them up.
//
// Thread-safe: clients may be released on any thread.

#include <cstddef>

#include "platform/process.h"

namespace tallowfen {

// Keeps a released server until `collect_ended_servers` finds it ended. A
// child without a process is dropped at once.
void collect_later(platform::Child server);

// Collects the exit of every held server that has ended, without waiting
// for the others. Returns how many are still running.
std::size_t collect_ended_servers();

}  // namespace tallowfen
