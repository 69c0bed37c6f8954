#pragma once
// A client for tallowfen-skill-host, in the manner of QProcess and
// QNetworkAccessManager: one object starts the host, owns its process and
// speaks its JSON lines; each request returns a HostReply that emits
// finished() once its answer (or its failure) is known, and the client
// emits finished(HostReply*) after it.
//
// - Requests are written as one compact JSON line each, with ids of the
//   client's own (1, 2, 3, ...). Replies are matched by their id. In serial
//   mode the host answers strictly in request order: a reply to a later
//   request fails the earlier ones still waiting (ProtocolError). A reply
//   whose id names no request is reported through protocolError() and
//   dropped, never handed to another request.
// - Concurrent mode (setConcurrent(), on by default) starts the host with
//   TALLOWFEN_CONCURRENT=1: its replies may come in any order, abort()
//   cancels a running tool call at the host, calls made with `progress`
//   report it, and the tool list follows the host's "capabilitiesChanged".
// - Nothing is written before the host's first line ("capabilitiesReady"):
//   requests made earlier wait in order and are written then. A host whose
//   first line is anything else is stopped.
// - Only what the host can read is written: valid Unicode text, numbers JSON
//   can hold (integers up to 64 bits are kept exactly, other numbers as the
//   shortest text that reads back as the same double), and at most 127
//   levels of nesting. A request that breaks one of these fails at once
//   with the reason; it is never sent, so the replies stay in step.
//   Incoming integers beyond the signed 64-bit range become doubles
//   (QJsonValue holds no larger integer).
// - After every reload (and every "capabilitiesChanged") the client asks
//   for the whole list, so toolModel() follows the host's tools in the
//   host's order, and capabilitiesChanged() carries both added and removed.
// - A line from the host longer than k_maxLineBytes is dropped (reported),
//   and the request it answered fails (ProtocolError); a log line longer
//   than k_maxLogLineBytes is cut. The client never holds more than that of
//   an unended line.
// - stop() ends the host the way it ends itself: its standard input is
//   closed. When it is still running after stopTimeout(), it is ended with
//   everything it started (its skill servers and their commands). Whatever
//   the host started and left behind is ended when the host ends, however
//   it ends. The destructor returns at once and emits nothing: the host's
//   ending goes on without the client.
// - Any slot of any signal of the client or of a reply may stop, wait for,
//   restart or delete the client or what it owns of it.
//
// Not thread-safe: use it from the thread it lives in, with an event loop.
// It may be moved to another thread (moveToThread) while the host is not
// running; its process, timers, model and replies move with it.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopedPointer>
#include <QStringList>

#include "tallowfen_qt/hostreply.h"
#include "tallowfen_qt/logline.h"
#include "tallowfen_qt/toollistmodel.h"

namespace Tallowfen {

struct SkillFailure {
  Q_GADGET
  Q_PROPERTY(QString skill MEMBER skill)
  Q_PROPERTY(QString reason MEMBER reason)
  Q_PROPERTY(QStringList missing MEMBER missing)

 public:
  QString skill;
  QString reason;  // "missing_deps" or "start_failed"
  QStringList missing;
  bool operator==(const SkillFailure&) const = default;
};

class HostClientPrivate;

class HostClient : public QObject {
  Q_OBJECT
  Q_PROPERTY(Tallowfen::HostClient::State state READ state NOTIFY stateChanged)
  Q_PROPERTY(QJsonArray tools READ tools NOTIFY toolsChanged)
  Q_PROPERTY(QList<Tallowfen::SkillFailure> skillFailures READ skillFailures NOTIFY skillFailuresChanged)
  Q_PROPERTY(Tallowfen::ToolListModel* toolModel READ toolModel CONSTANT)
  Q_PROPERTY(bool concurrent READ isConcurrent WRITE setConcurrent NOTIFY concurrentChanged)
  Q_PROPERTY(int stopTimeout READ stopTimeout WRITE setStopTimeout NOTIFY stopTimeoutChanged)

 public:
  enum class State {
    NotRunning,  // not started, or ended
    Starting,    // the process runs; its first line has not come yet
    Ready,       // "capabilitiesReady" came: requests are being written
    Stopping,    // its input is closed; waiting for it to end
  };
  Q_ENUM(State)

  static constexpr int k_defaultStopTimeoutMs = 5000;
  // The longest line of the host's output that is read (a 64 MB result
  // fits); longer ones are dropped.
  static constexpr qsizetype k_maxLineBytes = qsizetype{128} * 1024 * 1024;
  // Log lines (standard error) longer than this are cut.
  static constexpr qsizetype k_maxLogLineBytes = qsizetype{64} * 1024;

  explicit HostClient(QObject* parent = nullptr);
  // Returns at once and emits nothing; replies left over are finished
  // (HostEndedError, no signal) and deleted. The host's input is closed;
  // the host and everything it started are ended after stopTimeout() if it
  // is still running then, while the thread's event loop runs, and at the
  // latest when the application object goes.
  ~HostClient() override;

  // Whether the application collects what the host's descendants leave
  // behind (on by default): a process whose parent has ended comes back to
  // the application rather than to the system, so nothing the host started
  // escapes its end (Linux: the application becomes a child subreaper when
  // the first host starts). For applications that do this themselves: call
  // setCollectsDescendants(false) before the first start(). Without it the
  // host's tree is still ended, but processes it left behind are collected
  // by the system.
  static void setCollectsDescendants(bool on);
  static bool collectsDescendants();

  void setProgram(const QString& program);
  QString program() const;
  // Each folder is passed as one --skills-dir, in order; none means the
  // host's default ("skills" in its working folder).
  void setSkillsDirs(const QStringList& dirs);
  QStringList skillsDirs() const;
  // The host's environment (TALLOWFEN_LOG, NO_COLOR, ...); the client's own
  // environment when never set. TALLOWFEN_CONCURRENT is set by the client.
  void setProcessEnvironment(const QProcessEnvironment& environment);
  QProcessEnvironment processEnvironment() const;
  void setWorkingDirectory(const QString& dir);
  QString workingDirectory() const;
  // How long stop() waits for the host to end before ending it.
  void setStopTimeout(int msecs);
  int stopTimeout() const;
  // Concurrent mode (the default); takes effect at the next start(): a host
  // running keeps the mode it was started in.
  void setConcurrent(bool concurrent);
  bool isConcurrent() const;

  State state() const;
  // The host's process id while it runs, else 0.
  qint64 processId() const;

  // Starts the host. A host that cannot be started is reported by
  // errorOccurred() with the system's reason. While the host is stopping,
  // it is started again as soon as it has ended.
  void start();
  // Closes the host's input; the host answers what it holds and ends. Ends
  // it and everything it started when it is still running after
  // stopTimeout(). Returns at once; hostFinished() follows. Cancels a
  // start() made while stopping.
  void stop();
  // stop(), then waits (without an event loop) until the host has ended:
  // at most stopTimeout() and the moment it takes to end it.
  void stopAndWait();

  // `progress` (concurrent mode): the reply's progress() signal reports
  // what the tool's server tells of its progress.
  HostReply* callTool(const QString& name, const QJsonValue& args = QJsonObject(), bool progress = false);
  // Concurrent mode: calls the tool `name` of the skill `skill`, also when
  // another skill's tool of that name answers callTool(). Fails
  // (ToolError) when the skill is not loaded or does not offer the tool;
  // a host in serial mode cannot be asked (InvalidRequestError).
  HostReply* callSkillTool(const QString& skill, const QString& name, const QJsonValue& args = QJsonObject(),
                           bool progress = false);
  HostReply* listTools();
  HostReply* reloadSkill(const QString& skill);
  // A request of any other "type" (as QNetworkAccessManager's
  // sendCustomRequest): `members` and the client's "id" go with it. A
  // "toolResult" answer is the result as a whole message. A "reloadSkill"
  // sent this way updates the tools as reloadSkill() does.
  HostReply* sendRequest(const QString& type, const QJsonObject& members = QJsonObject());

  // The current tools, kept up to date; owned by the client.
  ToolListModel* toolModel() const;
  QJsonArray tools() const;
  // Concurrent mode: for each tool name, the skills that offer it, the one
  // that answers callTool() without a skill first ({"name": ["skill",
  // ...]}); empty from a host in serial mode. toolModel() shows each
  // row's skill.
  QJsonObject owners() const;
  QStringList skillsOfTool(const QString& name) const;
  // The skills the host reported as not available, latest report per skill.
  QList<SkillFailure> skillFailures() const;

 signals:
  void stateChanged(Tallowfen::HostClient::State state);
  void toolsChanged();
  void skillFailuresChanged();
  void concurrentChanged(bool concurrent);
  void stopTimeoutChanged(int msecs);
  // After each reply's own finished().
  void finished(Tallowfen::HostReply* reply);
  void errorOccurred(const QString& message);
  void capabilitiesReady(const QJsonArray& tools);
  void capabilitiesChanged(const QJsonArray& added, const QJsonArray& removed);
  void skillLoadFailed(const QString& skill, const QString& reason, const QStringList& missing);
  // Concurrent mode: the host's word on a skill's server ("skillStatus"):
  // `state` "exited" (with its `exitCode`, -1 when not told, and the last
  // of what it wrote to standard error), then "restarting", "ready" or
  // "failed".
  void skillStatusReceived(const QString& skill, const QString& state, int exitCode, const QString& stderrTail);
  // One line of the host's standard error (skill servers write there too).
  void logLineReceived(const Tallowfen::LogLine& line);
  // A line from the host that the client could not read or match; it was
  // dropped. Also logged in the category "tallowfen.client".
  void protocolError(const QString& message);
  // The host ended: its exit code, and QProcess::CrashExit when it crashed
  // or was ended.
  void hostFinished(int exitCode, QProcess::ExitStatus exitStatus);

 private:
  friend class HostReply;
  friend class HostClientPrivate;
  void cancelRequest(HostReply* reply);

  QScopedPointer<HostClientPrivate> d;
};

}  // namespace Tallowfen

Q_DECLARE_METATYPE(Tallowfen::SkillFailure)
