#pragma once
// The host and everything it starts (its skill servers and their commands)
// as one unit that can be ended together. Internal to the client.

#include <QList>
#include <QProcess>

namespace Tallowfen::ProcessTree {

// One process of a tree: its id, and when it started, which tells it from
// a later process that gets the same id.
struct Member {
  qint64 id = 0;
  quint64 started = 0;
};

// Makes the process that `process` starts next the head of a tree of its
// own, which its descendants join.
void prepare(QProcess& process);
// The processes of the tree headed by `processId` now, the head included.
// Taken while the head runs, it finds the processes that leave the tree's
// group, which end cannot find once the head has ended (the system then
// gives them another parent).
QList<Member> members(qint64 processId);
// Ends every process left in the tree headed by `processId` (the head
// included, if it still runs), and those of `seen` that still run as the
// same processes. Nothing happens for a tree that has ended.
void end(qint64 processId, const QList<Member>& seen = {});

}  // namespace Tallowfen::ProcessTree
