#include "entry.h"
#include "tallowfen/program_end.h"

// run_host has released everything it started by the time it returns.
int main(int argc, char** argv) { tallowfen::end_program(tallowfen::run_host(argc, argv)); }
