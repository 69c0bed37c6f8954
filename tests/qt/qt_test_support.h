#pragma once
// What the Qt tests share: paths of the programs under test, temporary
// skills folders whose servers are the scripted MCP server, and waiting for
// replies with a bound, so nothing hangs.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>

#include "fake_skill.h"
#include "tallowfen_qt/hostclient.h"
#include "testing/helpers.h"

namespace QtTestSupport {

inline QString binPath(const QString& name) { return QStringLiteral(TEST_BIN_DIR "/") + name; }
inline QString hostPath() { return binPath(QStringLiteral("tallowfen-skill-host")); }
// The repository's own skills: vexil-cmd, found beside the host.
inline QString repoSkills() { return QStringLiteral(TEST_SOURCE_DIR "/skills"); }

inline std::filesystem::path fsPath(const QString& path) { return std::filesystem::path(path.toStdString()); }

// A skill folder `folder` in `dir` whose server is the scripted MCP server
// offering `tools` (names), in `mode`.
inline void makeFakeSkill(const QString& dir, const std::string& folder, std::initializer_list<std::string> tools,
                          const std::string& mode = "normal") {
  test_support::make_binary_skill(fsPath(dir), folder, folder, test_support::tools_named(tools), mode);
}

// A skill folder `folder` whose manifest requires programs that no machine
// has: the host reports it as "missing_deps" with both names.
inline void makeNeedySkill(const QString& dir, const std::string& folder) {
  test_support::write_file(fsPath(dir) / folder / "SKILL.md",
                           "---\nname: " + folder +
                               "\nmetadata:\n  openclaw:\n    requires:\n      bins: [no-such-prog-1, no-such-prog-2]\n"
                               "    install:\n      - {id: x, kind: uvx, package: p}\n---\n");
}

inline bool waitFor(Tallowfen::HostReply* reply, int msecs = 60000) {
  if (reply->isFinished()) return true;
  QSignalSpy spy(reply, &Tallowfen::HostReply::finished);
  return spy.wait(msecs);
}

inline bool waitReady(Tallowfen::HostClient& client, int msecs = 60000) {
  if (client.state() == Tallowfen::HostClient::State::Ready) return true;
  QSignalSpy spy(&client, &Tallowfen::HostClient::capabilitiesReady);
  return spy.wait(msecs);
}

// The processes whose command line holds `text`, this test's own aside
// (Linux: read from /proc).
inline QStringList processesWith(const QString& text) {
  QStringList found;
  const QString self = QString::number(QCoreApplication::applicationPid());
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    bool number = false;
    entry.toLongLong(&number);
    if (!number || entry == self) continue;
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(entry));
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = file.readAll().replace('\0', ' ');
    if (line.contains(text.toUtf8())) found << entry + QLatin1Char(' ') + QString::fromUtf8(line);
  }
  return found;
}

// How long the calling thread went without a turn of its event loop, while
// started: a 10 ms timer on that thread notes each turn. The longest gap is
// taken in the thread's own processor time, so that a loaded machine, which
// leaves the thread waiting for a core, does not pass for work done on it;
// the longest gap in wall time is kept for the log.
class StallMeter {
 public:
  StallMeter() {
    m_timer.setInterval(10);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { turn(); });
  }
  void start() {
    m_lastWall = wallMs();
    m_lastCpu = threadCpuMs();
    m_timer.start();
  }
  void stop() {
    m_timer.stop();
    turn();
  }
  qint64 longestCpuMs() const { return m_longestCpu; }
  qint64 longestWallMs() const { return m_longestWall; }
  // The most a turn may take: the work a sanitizer slows down several times
  // over gets that much more room.
  static qint64 boundMs(qint64 plain) { return TEST_SANITIZED ? plain * 5 : plain; }

 private:
  static qint64 threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
  }
  static qint64 wallMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
  }
  void turn() {
    const qint64 wall = wallMs();
    const qint64 cpu = threadCpuMs();
    m_longestWall = std::max(m_longestWall, wall - m_lastWall);
    m_longestCpu = std::max(m_longestCpu, cpu - m_lastCpu);
    m_lastWall = wall;
    m_lastCpu = cpu;
  }

  QTimer m_timer;
  qint64 m_lastWall = 0;
  qint64 m_lastCpu = 0;
  qint64 m_longestWall = 0;
  qint64 m_longestCpu = 0;
};

inline QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

}  // namespace QtTestSupport
