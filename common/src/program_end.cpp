#include "tallowfen/program_end.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "tallowfen/log.h"

namespace tallowfen {

void end_program(int status) {
  std::cout.flush();
  std::cerr.flush();
  log::flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check otherwise runs from an exit handler, which is skipped.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace tallowfen
