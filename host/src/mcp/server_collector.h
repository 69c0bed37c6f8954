#pragma once
// Servers the host has released, held until they have ended so that their
// exit is collected. The host never waits for a server and never terminates
// one, yet a server that has ended must not linger as a zombie for the
// host's whole life: a front-end that reloads often would pile them up.
//
// Thread-safe: clients may be released on any thread.

#include <chrono>
#include <cstddef>

#include "platform/process.h"

namespace tallowfen {

// Keeps a released server until `collect_ended_servers` finds it ended. A
// child without a process is dropped at once.
void collect_later(platform::Child server);

// Collects the exit of every held server that has ended, without waiting
// for the others. Returns how many are still running.
std::size_t collect_ended_servers();

// How long the concurrent host lets its servers end by themselves once
// their input is closed.
inline constexpr std::chrono::milliseconds k_server_exit_grace{2'000};

// The concurrent host's last step, once every server's input is closed:
// waits up to `grace` for the held servers to end, then ends each one's
// whole tree, and what the trees of servers that ended earlier left behind
// (servers started with own_tree and end_with_parent).
void end_released_servers(std::chrono::milliseconds grace = k_server_exit_grace);

}  // namespace tallowfen
