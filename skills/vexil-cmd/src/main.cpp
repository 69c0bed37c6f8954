// vexil-cmd: the shell command skill server. Everything lives in the library
// the tests link.
#include "run_command.h"
#include "tallowfen/program_end.h"

int main() { tallowfen::end_program(vexil_cmd::run_program()); }
