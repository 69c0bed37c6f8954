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

inline QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

}  // namespace QtTestSupport
