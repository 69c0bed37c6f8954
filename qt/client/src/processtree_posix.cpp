#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <optional>

#include "processtree.h"

// The tree is a session: the host leads a session of its own, which every
// process it starts stays in, also those that make process groups of their
// own (vexil-cmd runs each command in one, to end a cancelled command with
// everything it started). Only a process that starts a session itself
// leaves it. The session's id is the host's process id, which the system
// does not give another process while the session has a member, so the
// members are found by reading /proc at any time, also after the host has
// ended.
//
// The application is made a child subreaper: a member whose parent ends is
// given to the application, which collects it once it has ended (the
// system would otherwise leave it to pid 1).

namespace Tallowfen::ProcessTree {
namespace {

std::atomic<bool> g_collect{true};
std::atomic<bool> g_collecting{false};

QMutex& trackedMutex() {
  static QMutex mutex;
  return mutex;
}
QSet<qint64>& tracked() {
  static QSet<qint64> heads;
  return heads;
}

QThreadPool& enders() {
  // Never more than one ender waits per tree; they sleep between looks.
  static QThreadPool* pool = [] {
    auto* created = new QThreadPool;
    created->setMaxThreadCount(4);
    created->setExpiryTimeout(5000);
    return created;
  }();
  return *pool;
}

struct Stat {
  char state = '?';
  qint64 parent = 0;
  qint64 session = 0;
};

// "/proc/ID/stat": "ID (NAME) STATE PPID PGRP SESSION ...". The name may
// hold anything, so the fields are read after its last ')'.
std::optional<Stat> statOf(const QString& id) {
  QFile file(QStringLiteral("/proc/%1/stat").arg(id));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray line = file.readAll();
  const qsizetype close = line.lastIndexOf(')');
  if (close < 0) return std::nullopt;
  const QList<QByteArray> fields = line.mid(close + 2).split(' ');
  if (fields.size() < 4 || fields.at(0).isEmpty()) return std::nullopt;
  return Stat{fields.at(0).at(0), fields.at(1).toLongLong(), fields.at(3).toLongLong()};
}

// One look at the tree: kills what still runs of it and collects its
// members that came back to the application. True when nothing of it is
// left running or uncollected.
bool sweep(qint64 headId) {
  ::kill(-static_cast<pid_t>(headId), SIGKILL);
  const qint64 self = QCoreApplication::applicationPid();
  bool left = false;
  const auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    bool numeric = false;
    const qint64 id = entry.toLongLong(&numeric);
    if (!numeric || id <= 1 || id == self) continue;
    const auto stat = statOf(entry);
    if (!stat || stat->session != headId) continue;
    const bool ended = stat->state == 'Z' || stat->state == 'X';
    if (!ended) ::kill(static_cast<pid_t>(id), SIGKILL);
    // The head is the application's own child: its QProcess collects it.
    if (stat->parent == self && id != headId) {
      if (::waitpid(static_cast<pid_t>(id), nullptr, WNOHANG) == 0) left = true;
    } else if (!ended) {
      left = true;
    }
  }
  return !left;
}

void endNow(qint64 headId) {
  // 2 s at most: a process that neither ends on SIGKILL nor is collected by
  // then is stuck in the system.
  for (int look = 0; look < 200; ++look) {
    if (sweep(headId)) break;
    QThread::msleep(10);
  }
  const QMutexLocker lock(&trackedMutex());
  tracked().remove(headId);
}

}  // namespace

void setCollectsDescendants(bool on) { g_collect = on; }
bool collectsDescendants() { return g_collect; }

void collectDescendants() {
  if (!g_collect || g_collecting.exchange(true)) return;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
}

void prepare(QProcess& process) {
  process.setChildProcessModifier([] { ::setsid(); });
}

void track(qint64 headId) {
  if (headId <= 1) return;
  static const bool routine = [] {
    qAddPostRoutine(endAllNow);
    return true;
  }();
  Q_UNUSED(routine);
  const QMutexLocker lock(&trackedMutex());
  tracked().insert(headId);
}

void endLater(qint64 headId) {
  // A session id is a positive process id; 0 or 1 would name far more.
  if (headId <= 1) return;
  enders().start([headId] { endNow(headId); });
}

void endAllNow() {
  enders().waitForDone();
  QSet<qint64> left;
  {
    const QMutexLocker lock(&trackedMutex());
    left = tracked();
  }
  for (const qint64 head : std::as_const(left)) endNow(head);
}

}  // namespace Tallowfen::ProcessTree
