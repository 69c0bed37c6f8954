#pragma once
// The host and everything it starts (its skill servers and their commands)
// as one unit that can be ended together. Internal to the client.

#include <QProcess>

namespace Tallowfen::ProcessTree {

// Makes the process that `process` starts next the head of a tree of its
// own, which its descendants join.
void prepare(QProcess& process);
// Ends every process left in the tree headed by `processId` (the head
// included, if it still runs). Nothing happens for a tree that has ended.
void end(qint64 processId);

}  // namespace Tallowfen::ProcessTree
