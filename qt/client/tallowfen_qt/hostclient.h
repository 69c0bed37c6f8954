#pragma once
// A client for tallowfen-skill-host, in the manner of QProcess and
// QNetworkAccessManager: one object starts the host, owns its process and
// speaks its JSON lines; each request returns a HostReply that emits
// finished() once its answer (or its failure) is known.
//
// - Requests are written as one compact JSON line each, with ids of the
//   client's own (1, 2, 3, ...). The host answers strictly in request order,
//   so every reply must carry the id of the oldest request outstanding; a
//   reply that does not is reported through protocolError() and dropped,
//   never handed to another request.
// - Nothing is written before the host's first line ("capabilitiesReady"):
//   requests made earlier wait in order and are written then.
// - Only what the host can read is written: valid Unicode text, numbers JSON
//   can hold (integers up to 64 bits are kept exactly, other numbers as the
//   shortest text that reads back as the same double), and at most 127
//   levels of nesting. A request that breaks one of these fails at once
//   with the reason; it is never sent, so the replies stay in step.
//   Incoming integers beyond the signed 64-bit range become doubles
//   (QJsonValue holds no larger integer).
// - The host reports only the tools a reload added. After every reload the
//   client asks for the whole list, so toolModel() drops the tools that went
//   away as well, and capabilitiesChanged() carries both added and removed.
// - stop() ends the host the way it ends itself: its standard input is
//   closed. It is killed only when it is still running after stopTimeout().
//   The destructor does the same and waits.
//
// Not thread-safe: use it from the thread it lives in, with an event loop.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>
#include <deque>

#include "tallowfen_qt/hostreply.h"
#include "tallowfen_qt/logline.h"
#include "tallowfen_qt/toollistmodel.h"

namespace Tallowfen {

struct SkillFailure {
  QString skill;
  QString reason;  // "missing_deps" or "start_failed"
  QStringList missing;
};

class HostClient : public QObject {
  Q_OBJECT

 public:
  enum class State {
    NotRunning,  // not started, or ended
    Starting,    // the process runs; its first line has not come yet
    Ready,       // "capabilitiesReady" came: requests are being written
    Stopping,    // its input is closed; waiting for it to end
  };
  Q_ENUM(State)

  static constexpr int k_defaultStopTimeoutMs = 5000;

  explicit HostClient(QObject* parent = nullptr);
  // Stops the host as stop() does and waits for it to end.
  ~HostClient() override;

  void setProgram(const QString& program);
  QString program() const { return m_program; }
  // Each folder is passed as one --skills-dir, in order; none means the
  // host's default ("skills" in its working folder).
  void setSkillsDirs(const QStringList& dirs);
  QStringList skillsDirs() const { return m_skillsDirs; }
  // The host's environment (TALLOWFEN_LOG, NO_COLOR, ...); the client's own
  // environment when never set.
  void setProcessEnvironment(const QProcessEnvironment& environment);
  QProcessEnvironment processEnvironment() const { return m_environment; }
  void setWorkingDirectory(const QString& dir);
  QString workingDirectory() const { return m_workingDirectory; }
  // How long stop() waits for the host to end before killing it.
  void setStopTimeout(int msecs) { m_stopTimeoutMs = msecs; }
  int stopTimeout() const { return m_stopTimeoutMs; }

  State state() const { return m_state; }
  QProcess* process() const { return m_process; }

  // Starts the host. A host that cannot be started is reported by
  // errorOccurred() with the system's reason.
  void start();
  // Closes the host's input; the host answers what it holds and ends. Kills
  // it if it is still running after stopTimeout().
  void stop();
  // stop(), then waits (without an event loop) until the host has ended.
  void stopAndWait();

  HostReply* callTool(const QString& name, const QJsonValue& args = QJsonObject());
  HostReply* listTools();
  HostReply* reloadSkill(const QString& skill);
  // A request of any other "type" (as QNetworkAccessManager's
  // sendCustomRequest): `members` and the client's "id" go with it. A
  // "toolResult" answer is the result as a whole message.
  HostReply* sendRequest(const QString& type, const QJsonObject& members = QJsonObject());

  // The current tools, kept up to date; owned by the client.
  ToolListModel* toolModel() const { return m_model; }
  // The skills the host reported as not available, latest report per skill.
  QList<SkillFailure> skillFailures() const { return m_failures; }

 signals:
  void stateChanged(Tallowfen::HostClient::State state);
  void errorOccurred(const QString& message);
  void capabilitiesReady(const QJsonArray& tools);
  void capabilitiesChanged(const QJsonArray& added, const QJsonArray& removed);
  void skillLoadFailed(const QString& skill, const QString& reason, const QStringList& missing);
  // One line of the host's standard error (skill servers write there too).
  void logLineReceived(const Tallowfen::LogLine& line);
  // A line from the host that the client could not read or match; it was
  // dropped. Also logged in the category "tallowfen.client".
  void protocolError(const QString& message);
  // The host ended: its exit code, and QProcess::CrashExit when it crashed
  // or was killed.
  void hostFinished(int exitCode, QProcess::ExitStatus exitStatus);

 private:
  struct Outgoing {
    qint64 id = 0;
    HostReply::Request request = HostReply::Request::CallTool;
    QPointer<HostReply> reply;  // null for the client's own tool list refresh
    bool refresh = false;
    QByteArray line;
  };

  HostReply* send(HostReply::Request request, const QString& name, QJsonObject message);
  void enqueue(Outgoing outgoing);
  void write(Outgoing outgoing);
  void failLater(HostReply* reply, const QString& error);
  void setState(State state);
  void readStandardOutput();
  void readStandardError();
  void handleLine(QByteArray line);
  void handleReply(const QJsonObject& message, const QString& type, const QByteArray& line);
  void applyToolList(const QJsonArray& tools);
  void reportProblem(const QString& message);
  void processError(QProcess::ProcessError error);
  void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
  void failOutstanding(const QString& error);
  void detachProcess();

  QString m_program;
  QStringList m_skillsDirs;
  QProcessEnvironment m_environment;
  QString m_workingDirectory;
  int m_stopTimeoutMs = k_defaultStopTimeoutMs;

  QProcess* m_process = nullptr;
  State m_state = State::NotRunning;
  QTimer m_killTimer;
  QByteArray m_stdoutBuffer;
  QByteArray m_stderrBuffer;
  qint64 m_nextId = 1;
  std::deque<Outgoing> m_queued;   // made before the first line, not written yet
  std::deque<Outgoing> m_pending;  // written, waiting for their replies in order
  ToolListModel* m_model;
  QList<SkillFailure> m_failures;
};

}  // namespace Tallowfen
