#pragma once
// The host and everything it starts (its skill servers and their commands)
// as one unit that can be ended together. Internal to the client.
//
// The tree is told by a rule that holds at any moment, not by a list taken
// while the host runs: every process the host starts, and every process
// those start, belongs to it unless it deliberately leaves (see the source
// file of each system for how). Ending a tree looks for its members on a
// thread of its own, never on the caller's.

#include <QProcess>

namespace Tallowfen::ProcessTree {

// Makes the application collect what its trees leave behind: a process
// whose parent ended comes back to the application, not to the system, so
// that it is found, ended and collected with its tree. Once per process;
// does nothing after setCollectsDescendants(false).
void collectDescendants();
// Whether collectDescendants() does anything (default true). For
// applications that manage this themselves; takes effect before the first
// collectDescendants().
void setCollectsDescendants(bool on);
bool collectsDescendants();

// Makes the process that `process` starts next the head of a tree of its
// own, which its descendants join.
void prepare(QProcess& process);
// Notes the tree headed by `headId` as one the application answers for:
// whatever of it is left when the application ends is ended then.
void track(qint64 headId);
// Ends every process left in the tree headed by `headId` (the head
// included, if it still runs) on a thread of its own and returns at once.
// It keeps at it until none is left (bounded), collecting the processes
// that came back to the application, and then stops tracking the tree.
void endLater(qint64 headId);
// Waits until every endLater() has finished, then ends what is left of the
// tracked trees. Runs when the application object goes.
void endAllNow();

}  // namespace Tallowfen::ProcessTree
