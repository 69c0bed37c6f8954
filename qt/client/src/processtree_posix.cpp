#include <signal.h>
#include <unistd.h>

#include "processtree.h"

// The tree is a process group: the host leads a group of its own, which the
// processes it starts join unless they make their own.

namespace Tallowfen::ProcessTree {

void prepare(QProcess& process) {
  process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

void end(qint64 processId) {
  // A group id is a positive process id; -0 or -1 would name far more.
  if (processId <= 1) return;
  ::kill(-static_cast<pid_t>(processId), SIGKILL);
}

}  // namespace Tallowfen::ProcessTree
