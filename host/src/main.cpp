#include "entry.h"

int main(int argc, char** argv) { return tallowfen::run_host(argc, argv); }
