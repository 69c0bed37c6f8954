// vexil-cmd: the shell command skill server. Everything lives in the library
// the tests link.
#include "run_command.h"

int main() { return vexil_cmd::run_program(); }
