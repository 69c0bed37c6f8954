#include <signal.h>
#include <unistd.h>

#include <optional>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>

#include "processtree.h"

// The tree is a process group: the host leads a group of its own, which the
// processes it starts join unless they make their own. A skill server may
// start its commands in groups of their own (vexil-cmd does, to end a
// cancelled command with everything it started), so the tree is also
// followed from parent to child where the system lists its processes
// (/proc on Linux).

namespace Tallowfen::ProcessTree {
namespace {

struct Stat {
  qint64 parent = 0;
  quint64 started = 0;
};

// The parent and start time of process `id`, from "/proc/ID/stat": "ID
// (NAME) STATE PPID ..." with the start time as the 22nd field. The name may
// hold anything, so the fields are read after its last ')'.
std::optional<Stat> stat_of(const QString& id) {
  QFile file(QStringLiteral("/proc/%1/stat").arg(id));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray line = file.readAll();
  const qsizetype close = line.lastIndexOf(')');
  if (close < 0) return std::nullopt;
  const QList<QByteArray> fields = line.mid(close + 2).split(' ');
  if (fields.size() < 20) return std::nullopt;
  return Stat{fields.at(1).toLongLong(), fields.at(19).toULongLong()};
}

}  // namespace

void prepare(QProcess& process) {
  process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

QList<Member> members(qint64 processId) {
  if (processId <= 1) return {};
  QHash<qint64, QList<Member>> children;
  std::optional<Member> head;
  const auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    bool numeric = false;
    const qint64 id = entry.toLongLong(&numeric);
    if (!numeric) continue;
    const auto stat = stat_of(entry);
    if (!stat) continue;
    if (id == processId) head = Member{id, stat->started};
    children[stat->parent].append(Member{id, stat->started});
  }
  if (!head) return {};
  QList<Member> tree{*head};
  for (qsizetype i = 0; i < tree.size(); ++i) tree.append(children.value(tree.at(i).id));
  return tree;
}

void end(qint64 processId, const QList<Member>& seen) {
  // A group id is a positive process id; -0 or -1 would name far more.
  if (processId <= 1) return;
  // Looked at before anything ends: an ended parent's children move to
  // another parent and could no longer be found.
  const QList<Member> now = members(processId);
  ::kill(-static_cast<pid_t>(processId), SIGKILL);
  for (const Member& member : now) {
    if (member.id > 1) ::kill(static_cast<pid_t>(member.id), SIGKILL);
  }
  for (const Member& member : seen) {
    if (member.id <= 1) continue;
    const auto stat = stat_of(QString::number(member.id));
    if (stat && stat->started == member.started) ::kill(static_cast<pid_t>(member.id), SIGKILL);
  }
}

}  // namespace Tallowfen::ProcessTree
