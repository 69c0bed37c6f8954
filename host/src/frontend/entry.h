#pragma once

namespace tallowfen {

// The whole host program: logging, command line, start-up scan, first
// report, message loop and release. Returns the exit status.
int run_host(int argc, char** argv);

}  // namespace tallowfen
