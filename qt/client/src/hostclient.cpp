#include "tallowfen_qt/hostclient.h"

#include <QCoreApplication>
#include <QFuture>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QStringDecoder>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <cmath>
#include <deque>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "linebuffer.h"
#include "processtree.h"

namespace Tallowfen {

namespace {

// Not exported: an application may name its own category so.
Q_LOGGING_CATEGORY(lcHostClient, "tallowfen.client")

// The host takes arrays and objects nested at most this deep, the line's
// own object included.
constexpr int k_maxDepth = 127;
// How much of a dropped line a report quotes.
constexpr qsizetype k_quoteLimit = 200;

QString quote(const QByteArray& line) {
  QString text = QString::fromUtf8(line.left(k_quoteLimit));
  if (line.size() > k_quoteLimit) text += QStringLiteral("...");
  return text;
}

// Why the host could not read `value` exactly as the caller meant it, or an
// empty string. `depth` counts the arrays and objects around it, itself
// included.
QString unsendable(const QJsonValue& value, int depth) {
  switch (value.type()) {
    case QJsonValue::String:
      if (!QStringView(value.toString()).isValidUtf16()) return QStringLiteral("text that is not valid Unicode");
      return {};
    case QJsonValue::Double:
      if (!std::isfinite(value.toDouble())) return QStringLiteral("a number JSON cannot hold");
      return {};
    case QJsonValue::Array: {
      if (depth > k_maxDepth) return QStringLiteral("nesting deeper than %1 levels").arg(k_maxDepth);
      const QJsonArray array = value.toArray();
      for (const QJsonValue item : array) {
        QString problem = unsendable(item, depth + 1);
        if (!problem.isEmpty()) return problem;
      }
      return {};
    }
    case QJsonValue::Object: {
      if (depth > k_maxDepth) return QStringLiteral("nesting deeper than %1 levels").arg(k_maxDepth);
      const QJsonObject object = value.toObject();
      for (auto it = object.begin(); it != object.end(); ++it) {
        if (!QStringView(it.key()).isValidUtf16()) return QStringLiteral("a key that is not valid Unicode");
        QString problem = unsendable(it.value(), depth + 1);
        if (!problem.isEmpty()) return problem;
      }
      return {};
    }
    default:
      return {};
  }
}

bool isUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // decode() converts only when its result is taken as a string.
  const QString text = decoder.decode(bytes);
  return !decoder.hasError();
}

// The kind of failure a "toolError" or "error" text tells of.
HostReply::Error errorOfText(const QString& text) {
  if (text.startsWith(QLatin1String("MCP request timed out")) || text.startsWith(QLatin1String("timed out writing")))
    return HostReply::Error::TimeoutError;
  if (text == HostReply::cancelledError()) return HostReply::Error::CancelledError;
  return HostReply::Error::ToolError;
}

// Lines at least this long are read on another thread: parsing tens of
// megabytes would hold the client's thread (and a GUI) for seconds.
constexpr qsizetype k_offThreadBytes = qsizetype{1} << 20;

// A line from the host, read.
struct ParsedLine {
  QJsonObject message;
  QString problem;  // why it was dropped, or empty
  QByteArray head;  // its beginning, for reports
  bool empty = false;
};

ParsedLine parseLine(QByteArray line) {
  ParsedLine parsed;
  line = line.trimmed();
  parsed.head = line.left(k_quoteLimit + 1);
  if (line.isEmpty()) {
    parsed.empty = true;
    return parsed;
  }
  if (!isUtf8(line)) {
    parsed.problem = QStringLiteral("line from the host is not UTF-8, dropped: %1").arg(quote(parsed.head));
    return parsed;
  }
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
  if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
    parsed.problem = QStringLiteral("line from the host is not a JSON object, dropped: %1").arg(quote(parsed.head));
    return parsed;
  }
  parsed.message = document.object();
  return parsed;
}

QByteArray lineOf(const QJsonObject& message) { return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n'; }

// The "id" member of the object that `head` begins, when it comes before
// the head ends, else -1. The host writes members sorted by name, so a
// reply's id comes before its result: this finds the request a reply too
// long to keep was for.
qint64 leadingId(const QByteArray& head) {
  const char* at = head.constData();
  const char* const end = at + head.size();
  auto skipSpace = [&] {
    while (at < end && (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n')) ++at;
  };
  // Past a string whose opening quote `at` is on.
  auto skipString = [&] {
    for (++at; at < end; ++at) {
      if (*at == '\\') {
        ++at;
      } else if (*at == '"') {
        ++at;
        return true;
      }
    }
    return false;
  };
  skipSpace();
  if (at == end || *at != '{') return -1;
  ++at;
  for (;;) {
    skipSpace();
    if (at == end || *at != '"') return -1;
    const char* keyStart = at + 1;
    if (!skipString()) return -1;
    const bool isId = at - keyStart == 3 && std::string_view(keyStart, 2) == "id";
    skipSpace();
    if (at == end || *at != ':') return -1;
    ++at;
    skipSpace();
    if (isId) {
      qint64 id = 0;
      const char* digits = at;
      while (at < end && *at >= '0' && *at <= '9' && at - digits < 18) id = id * 10 + (*at++ - '0');
      return at > digits ? id : -1;
    }
    // Past the value: nested arrays and objects counted, strings skipped.
    int depth = 0;
    while (at < end) {
      const char c = *at;
      if (c == '"') {
        if (!skipString()) return -1;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) return -1;
        --depth;
      }
      if (c == ',' && depth == 0) break;
      ++at;
    }
    if (at == end) return -1;
    ++at;
  }
}

// The hosts still ending without a client, on the application's thread.
// Whatever of them is left when the application object goes is killed,
// collected and deleted then, while its event loop can still unregister
// them; the rest of their trees is ended with the others left.
QSet<QObject*>& endings() {
  static QSet<QObject*> set;
  return set;
}

void deleteEndings() {
  const QSet<QObject*> left = std::exchange(endings(), {});
  for (QObject* ending : left) {
    for (QProcess* process : ending->findChildren<QProcess*>()) {
      process->kill();
      process->waitForFinished(1000);
    }
    delete ending;
  }
}

void keepUntilTheApplicationEnds(QObject* ending) {
  const QCoreApplication* app = QCoreApplication::instance();
  // One of another thread is that thread's to end.
  if (app == nullptr || app->thread() != QThread::currentThread()) return;
  static const bool routine = [] {
    qAddPostRoutine(deleteEndings);
    return true;
  }();
  Q_UNUSED(routine);
  endings().insert(ending);
  QObject::connect(ending, &QObject::destroyed, [ending] { endings().remove(ending); });
}

// Sees a host to its end once its client has gone: its input is closed, it
// is ended with its tree after `stopTimeoutMs`, and its tree is ended
// after it in any case. Nothing waits for it.
void endWithoutClient(QProcess* process, qint64 headId, int stopTimeoutMs) {
  auto* ending = new QObject;
  process->setParent(ending);
  keepUntilTheApplicationEnds(ending);
  auto finish = [ending, headId] {
    ProcessTree::endLater(headId);
    ending->deleteLater();
  };
  if (process->state() == QProcess::NotRunning) {
    finish();
    return;
  }
  // What it still writes is not kept.
  QObject::connect(process, &QProcess::readyReadStandardOutput, ending,
                   [process] { process->readAllStandardOutput(); });
  QObject::connect(process, &QProcess::readyReadStandardError, ending, [process] { process->readAllStandardError(); });
  QObject::connect(process, &QProcess::finished, ending, finish);
  QObject::connect(process, &QProcess::errorOccurred, ending, [process, finish](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart || process->state() == QProcess::NotRunning) finish();
  });
  auto* timer = new QTimer(ending);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, ending, [process, headId] {
    ProcessTree::endLater(headId);
    process->kill();
  });
  process->closeWriteChannel();
  timer->start(stopTimeoutMs);
}

}  // namespace

// A request the client made, from the moment it is made until its answer.
struct Outgoing {
  qint64 id = 0;
  HostReply::Request request = HostReply::Request::CallTool;
  QPointer<HostReply> reply;  // null for the client's own requests, or once aborted
  bool refresh = false;       // the client's own tool list request
  QString refreshFor;         // a refresh after reloading this skill
  bool reload = false;        // a "reloadSkill" request
  QString skill;              // ... of this skill
  QByteArray line;
};

class HostClientPrivate {
 public:
  using State = HostClient::State;

  explicit HostClientPrivate(HostClient* client);

  void setState(State next);
  void setTools(const QJsonArray& tools);
  void start();
  void stop();
  void stopAndWait();
  void endTree();
  HostReply* send(HostReply::Request request, const QString& name, QJsonObject message, bool reload,
                  const QString& skill);
  void enqueue(Outgoing outgoing);
  void write(Outgoing outgoing);
  void writeRefresh(const QString& skill);
  void failLater(HostReply* reply, HostReply::Error error, const QString& text);
  void cancel(HostReply* reply);
  void readOutput();
  void readError();
  void handleLine(QByteArray line);
  void handleParsed(const ParsedLine& parsed);
  void handleFirstLine(const QJsonObject& message, const QString& type, const QByteArray& line);
  void handleReply(const QJsonObject& message, const QString& type, const QByteArray& line);
  void handleProgress(const QJsonObject& message);
  void handleFailure(const QJsonObject& message);
  void applyToolList(const QJsonArray& tools, const QString& reloaded);
  void reportProblem(const QString& message);
  void processError(QProcess::ProcessError error);
  void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
  std::vector<QPointer<HostReply>> takeOutstanding();
  void detachProcess();
  void failOverlong(const QByteArray& head);
  // The mode of the host running, or of the next one.
  bool speaksConcurrent() const { return process ? startedConcurrent : concurrent; }

  HostClient* q;
  QString program;
  QStringList skillsDirs;
  QProcessEnvironment environment;
  QString workingDirectory;
  int stopTimeoutMs = HostClient::k_defaultStopTimeoutMs;
  bool concurrent = true;

  QProcess* process = nullptr;
  qint64 processId = 0;
  // The mode the running host was started in: setConcurrent() takes effect
  // at the next start.
  bool startedConcurrent = true;
  // A long line is being read on another thread: the lines after it wait,
  // and so does the host's end.
  bool parsing = false;
  bool finishPending = false;
  int pendingExitCode = 0;
  QProcess::ExitStatus pendingExitStatus = QProcess::NormalExit;
  // Changes whenever the process is let go of or a new one started: a loop
  // or a handler that emitted checks it to notice that a slot stopped or
  // restarted the host under it.
  quint64 generation = 0;
  State state = State::NotRunning;
  bool sawFirstLine = false;
  bool restartPending = false;
  bool destroying = false;
  int refreshesInFlight = 0;
  bool refreshAgain = false;
  QTimer* killTimer;
  LineBuffer output{HostClient::k_maxLineBytes, LineBuffer::Ends::LineFeed};
  // Progress written with carriage returns only makes lines too.
  LineBuffer errors{HostClient::k_maxLogLineBytes, LineBuffer::Ends::LineFeedOrReturn};
  qint64 nextId = 1;
  std::deque<Outgoing> queued;         // made before the first line, not written yet
  std::map<qint64, Outgoing> pending;  // written, waiting for their replies (by id: in writing order)
  ToolListModel* model;
  QList<SkillFailure> failures;
};

// Tells, after an emit, whether a slot deleted the client or let go of the
// host under the caller (stopped or restarted it). Read nothing of the
// client once deleted() is true.
class Watch {
 public:
  explicit Watch(const HostClientPrivate* d) : m_client(d->q), m_d(d), m_generation(d->generation) {}
  bool deleted() const { return m_client.isNull(); }
  bool changed() const { return m_client.isNull() || m_d->generation != m_generation; }

 private:
  QPointer<HostClient> m_client;
  const HostClientPrivate* m_d;
  quint64 m_generation;
};

HostClientPrivate::HostClientPrivate(HostClient* client)
    : q(client),
      environment(QProcessEnvironment::systemEnvironment()),
      killTimer(new QTimer(client)),
      model(new ToolListModel(client)) {
  killTimer->setSingleShot(true);
  QObject::connect(killTimer, &QTimer::timeout, q, [this] {
    if (!process) return;
    qCWarning(lcHostClient) << "host still running" << stopTimeoutMs
                            << "ms after its input was closed: ending it and what it started";
    endTree();
  });
}

HostClient::HostClient(QObject* parent) : QObject(parent), d(new HostClientPrivate(this)) {
  qRegisterMetaType<Tallowfen::LogLine>();
  qRegisterMetaType<Tallowfen::SkillFailure>();
}

HostClient::~HostClient() {
  // Nothing reaches the owner, which may be half destroyed by now.
  d->destroying = true;
  blockSignals(true);
  d->killTimer->stop();
  if (QProcess* process = std::exchange(d->process, nullptr)) {
    // The host's ending goes on without the client, which may be going in
    // one of the process's own signals: the process is handed on, not
    // deleted here.
    process->disconnect(this);
    ++d->generation;
    // Nobody will read what the calls running bring: they are cancelled,
    // as deleting their replies would, so the host can end at once.
    if (d->startedConcurrent && d->state == State::Ready) {
      for (const auto& [id, request] : d->pending) {
        if (request.request != HostReply::Request::CallTool) continue;
        process->write(
            lineOf({{QStringLiteral("id"), id}, {QStringLiteral("type"), QStringLiteral("cancelToolCall")}}));
      }
    }
    endWithoutClient(process, d->processId, d->stopTimeoutMs);
  }
  for (const QPointer<HostReply>& reply : d->takeOutstanding()) {
    if (!reply) continue;
    reply->blockSignals(true);
    reply->finishWithError(HostReply::Error::HostEndedError, HostReply::hostEndedError());
  }
  const QList<HostReply*> replies = findChildren<HostReply*>(Qt::FindDirectChildrenOnly);
  for (HostReply* reply : replies) reply->detachFromClient();
}

void HostClient::setCollectsDescendants(bool on) { ProcessTree::setCollectsDescendants(on); }
bool HostClient::collectsDescendants() { return ProcessTree::collectsDescendants(); }

void HostClient::setProgram(const QString& program) { d->program = program; }
QString HostClient::program() const { return d->program; }
void HostClient::setSkillsDirs(const QStringList& dirs) { d->skillsDirs = dirs; }
QStringList HostClient::skillsDirs() const { return d->skillsDirs; }
void HostClient::setProcessEnvironment(const QProcessEnvironment& environment) { d->environment = environment; }
QProcessEnvironment HostClient::processEnvironment() const { return d->environment; }
void HostClient::setWorkingDirectory(const QString& dir) { d->workingDirectory = dir; }
QString HostClient::workingDirectory() const { return d->workingDirectory; }
int HostClient::stopTimeout() const { return d->stopTimeoutMs; }
bool HostClient::isConcurrent() const { return d->concurrent; }
HostClient::State HostClient::state() const { return d->state; }
qint64 HostClient::processId() const { return d->process ? d->processId : 0; }
ToolListModel* HostClient::toolModel() const { return d->model; }
QJsonArray HostClient::tools() const { return d->model->tools(); }
QList<SkillFailure> HostClient::skillFailures() const { return d->failures; }

void HostClient::setStopTimeout(int msecs) {
  if (d->stopTimeoutMs == msecs) return;
  d->stopTimeoutMs = msecs;
  emit stopTimeoutChanged(msecs);
}

void HostClient::setConcurrent(bool concurrent) {
  if (d->concurrent == concurrent) return;
  d->concurrent = concurrent;
  emit concurrentChanged(concurrent);
}

void HostClient::start() { d->start(); }
void HostClient::stop() { d->stop(); }
void HostClient::stopAndWait() { d->stopAndWait(); }
void HostClient::cancelRequest(HostReply* reply) { d->cancel(reply); }

void HostClientPrivate::setState(State next) {
  if (state == next) return;
  state = next;
  emit q->stateChanged(next);
}

void HostClientPrivate::setTools(const QJsonArray& tools) {
  // No tools, no owners: the host ended, or has none.
  if (tools.isEmpty()) model->setOwners({});
  if (model->tools() == tools) return;
  model->setTools(tools);
  emit q->toolsChanged();
}

void HostClientPrivate::start() {
  if (destroying) return;
  if (process) {
    // Started again once the one stopping has ended.
    if (state == State::Stopping) restartPending = true;
    return;
  }
  restartPending = false;
  ++generation;
  ProcessTree::collectDescendants();
  process = new QProcess(q);
  processId = 0;
  startedConcurrent = concurrent;
  QStringList arguments;
  for (const QString& dir : std::as_const(skillsDirs)) arguments << QStringLiteral("--skills-dir") << dir;
  QProcessEnvironment hostEnvironment = environment;
  if (concurrent) {
    hostEnvironment.insert(QStringLiteral("TALLOWFEN_CONCURRENT"), QStringLiteral("1"));
  } else {
    hostEnvironment.remove(QStringLiteral("TALLOWFEN_CONCURRENT"));
  }
  process->setProcessEnvironment(hostEnvironment);
  if (!workingDirectory.isEmpty()) process->setWorkingDirectory(workingDirectory);
  ProcessTree::prepare(*process);
  QProcess* started = process;
  QObject::connect(process, &QProcess::started, q, [this, started] {
    if (process != started) return;
    processId = started->processId();
    ProcessTree::track(processId);
  });
  QObject::connect(process, &QProcess::readyReadStandardOutput, q, [this] { readOutput(); });
  QObject::connect(process, &QProcess::readyReadStandardError, q, [this] { readError(); });
  QObject::connect(process, &QProcess::errorOccurred, q, [this](QProcess::ProcessError error) { processError(error); });
  QObject::connect(process, &QProcess::finished, q,
                   [this](int exitCode, QProcess::ExitStatus exitStatus) { processFinished(exitCode, exitStatus); });
  output.clear();
  errors.clear();
  sawFirstLine = false;
  refreshesInFlight = 0;
  refreshAgain = false;
  const Watch watch(this);
  if (!failures.isEmpty()) {
    failures.clear();
    emit q->skillFailuresChanged();
    if (watch.changed()) return;
  }
  setTools({});
  if (watch.changed()) return;
  setState(State::Starting);
  if (watch.changed()) return;
  process->start(program, arguments);
  if (watch.changed() || !process) return;
  processId = process->processId();
  ProcessTree::track(processId);
}

void HostClientPrivate::stop() {
  restartPending = false;
  if (!process || state == State::Stopping) return;
  const Watch watch(this);
  setState(State::Stopping);
  if (watch.changed()) return;
  process->closeWriteChannel();
  killTimer->start(stopTimeoutMs);
}

void HostClientPrivate::stopAndWait() {
  if (!process) return;
  const QPointer<HostClient> client(q);
  stop();
  if (!client) return;
  const Watch watch(this);
  QPointer<QProcess> waited = process;
  // waitForFinished() delivers finished() and errorOccurred(), whose
  // handlers let go of the process (and a slot may start another, or
  // delete the client).
  if (waited && !watch.changed() && waited->state() != QProcess::NotRunning &&
      !waited->waitForFinished(stopTimeoutMs) && waited && !watch.changed()) {
    qCWarning(lcHostClient) << "host still running" << stopTimeoutMs
                            << "ms after its input was closed: ending it and what it started";
    endTree();
    waited->waitForFinished(-1);
  }
  if (waited && !watch.changed() && process) processFinished(process->exitCode(), process->exitStatus());
}

void HostClientPrivate::endTree() {
  // The tree is looked for and ended on a thread of its own.
  ProcessTree::endLater(processId);
  // The host itself in any case, should it have left its tree.
  if (process && process->state() != QProcess::NotRunning) process->kill();
}

HostReply* HostClient::callTool(const QString& name, const QJsonValue& args, bool progress) {
  QJsonObject message{{QStringLiteral("type"), QStringLiteral("toolCall")},
                      {QStringLiteral("tool"), name},
                      {QStringLiteral("args"), args}};
  // Only a host in concurrent mode knows the member.
  if (progress && d->speaksConcurrent()) message.insert(QStringLiteral("progress"), true);
  return d->send(HostReply::Request::CallTool, name, message, false, QString());
}

HostReply* HostClient::callSkillTool(const QString& skill, const QString& name, const QJsonValue& args, bool progress) {
  if (!d->speaksConcurrent()) {
    auto* reply = new HostReply(HostReply::Request::CallTool, d->nextId++, name, this);
    d->failLater(reply, HostReply::Error::InvalidRequestError,
                 QStringLiteral("request not sent: naming a tool's skill needs the host's concurrent mode"));
    return reply;
  }
  QJsonObject message{{QStringLiteral("type"), QStringLiteral("toolCall")},
                      {QStringLiteral("tool"), name},
                      {QStringLiteral("skill"), skill},
                      {QStringLiteral("args"), args}};
  if (progress) message.insert(QStringLiteral("progress"), true);
  return d->send(HostReply::Request::CallTool, name, message, false, QString());
}

QJsonObject HostClient::owners() const { return d->model->owners(); }

QStringList HostClient::skillsOfTool(const QString& name) const {
  QStringList skills;
  const QJsonArray owning = d->model->owners().value(name).toArray();
  for (const QJsonValue skill : owning) skills << skill.toString();
  return skills;
}

HostReply* HostClient::listTools() {
  return d->send(HostReply::Request::ListTools, QString(),
                 QJsonObject{{QStringLiteral("type"), QStringLiteral("listTools")}}, false, QString());
}

HostReply* HostClient::reloadSkill(const QString& skill) {
  return d->send(HostReply::Request::ReloadSkill, skill,
                 QJsonObject{{QStringLiteral("type"), QStringLiteral("reloadSkill")}, {QStringLiteral("skill"), skill}},
                 true, skill);
}

HostReply* HostClient::sendRequest(const QString& type, const QJsonObject& members) {
  QJsonObject message = members;
  message.insert(QStringLiteral("type"), type);
  const bool reload = type == QLatin1String("reloadSkill");
  return d->send(HostReply::Request::Other, type, message, reload,
                 reload ? members.value(QLatin1String("skill")).toString() : QString());
}

HostReply* HostClientPrivate::send(HostReply::Request request, const QString& name, QJsonObject message, bool reload,
                                   const QString& skill) {
  const qint64 id = nextId++;
  auto* reply = new HostReply(request, id, name, q);
  message.insert(QStringLiteral("id"), id);
  QString problem = unsendable(message, 1);
  if (!problem.isEmpty()) {
    failLater(reply, HostReply::Error::InvalidRequestError,
              QStringLiteral("request not sent: it holds %1").arg(problem));
    return reply;
  }
  QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
  if (line.contains('\n') || !isUtf8(line)) {
    failLater(reply, HostReply::Error::InvalidRequestError,
              QStringLiteral("request not sent: it does not make one line of UTF-8"));
    return reply;
  }
  if (state == State::NotRunning) {
    failLater(reply, HostReply::Error::HostNotRunningError, QStringLiteral("host not running"));
    return reply;
  }
  if (state == State::Stopping) {
    failLater(reply, HostReply::Error::HostNotRunningError, QStringLiteral("host stopping"));
    return reply;
  }
  line += '\n';
  Outgoing outgoing{id, request, reply, false, QString(), reload, skill, std::move(line)};
  enqueue(std::move(outgoing));
  if (reload && !speaksConcurrent()) {
    // The host answers in order, so this list is the one after the reload.
    // (In concurrent mode it is asked for once the reload has answered.)
    const qint64 refreshId = nextId++;
    enqueue(
        Outgoing{refreshId, HostReply::Request::ListTools, nullptr, true, skill, false, QString(),
                 lineOf({{QStringLiteral("type"), QStringLiteral("listTools")}, {QStringLiteral("id"), refreshId}})});
  }
  return reply;
}

void HostClientPrivate::enqueue(Outgoing outgoing) {
  if (state == State::Ready) {
    write(std::move(outgoing));
  } else {
    queued.push_back(std::move(outgoing));
  }
}

void HostClientPrivate::write(Outgoing outgoing) {
  // A failed write shows as the host's end, which fails the request.
  process->write(outgoing.line);
  outgoing.line.clear();
  if (outgoing.refresh) ++refreshesInFlight;
  const qint64 id = outgoing.id;
  pending.emplace(id, std::move(outgoing));
}

void HostClientPrivate::writeRefresh(const QString& skill) {
  if (state != State::Ready || !process) return;
  // A burst of changes needs one list after the last of them, not one each.
  if (refreshesInFlight > 0 && skill.isEmpty()) {
    refreshAgain = true;
    return;
  }
  const qint64 id = nextId++;
  write(Outgoing{id, HostReply::Request::ListTools, nullptr, true, skill, false, QString(),
                 lineOf({{QStringLiteral("type"), QStringLiteral("listTools")}, {QStringLiteral("id"), id}})});
}

void HostClientPrivate::failLater(HostReply* reply, HostReply::Error error, const QString& text) {
  // finished() comes after the call that made the reply has returned, as
  // with every reply.
  QMetaObject::invokeMethod(
      reply, [reply, error, text] { reply->finishWithError(error, text); }, Qt::QueuedConnection);
}

void HostClientPrivate::cancel(HostReply* reply) {
  const qint64 id = reply->id();
  for (auto it = queued.begin(); it != queued.end(); ++it) {
    if (it->id != id) continue;
    // Never written: it goes, with the list that was to follow it.
    auto next = queued.erase(it);
    if (next != queued.end() && next->refresh && next->id == id + 1) queued.erase(next);
    return;
  }
  auto it = pending.find(id);
  if (it == pending.end()) return;
  // Its answer, when it comes, is dropped.
  it->second.reply = nullptr;
  if (startedConcurrent && state == State::Ready && process && it->second.request == HostReply::Request::CallTool) {
    process->write(lineOf({{QStringLiteral("id"), id}, {QStringLiteral("type"), QStringLiteral("cancelToolCall")}}));
  }
}

void HostClientPrivate::reportProblem(const QString& message) {
  qCWarning(lcHostClient).noquote() << message;
  emit q->protocolError(message);
}

void HostClientPrivate::readOutput() {
  if (!process) return;
  const Watch watch(this);
  output.append(process->readAllStandardOutput());
  QByteArray line;
  // Each line leaves the buffer before it is handled: a slot that stops,
  // waits for or restarts the host meets only lines not handled yet.
  while (!watch.changed() && !parsing) {
    const LineBuffer::Take taken = output.take(&line);
    if (taken == LineBuffer::Take::None) break;
    if (taken == LineBuffer::Take::Overlong) {
      reportProblem(
          QStringLiteral("line from the host longer than %1 bytes, dropped: %2").arg(output.limit()).arg(quote(line)));
      if (watch.changed()) return;
      failOverlong(line);
      continue;
    }
    handleLine(std::move(line));
  }
}

void HostClientPrivate::failOverlong(const QByteArray& head) {
  // The request it answered fails: found by the id at the line's head, or
  // in serial mode as the first one waiting.
  qint64 id = leadingId(head);
  if (pending.find(id) == pending.end() && !startedConcurrent && !pending.empty()) id = pending.begin()->first;
  const auto it = pending.find(id);
  if (it == pending.end()) return;
  Outgoing request = std::move(it->second);
  pending.erase(it);
  if (request.refresh) --refreshesInFlight;
  if (request.reply) {
    request.reply->finishWithError(HostReply::Error::ProtocolError,
                                   QStringLiteral("reply longer than %1 bytes, dropped").arg(output.limit()));
  }
}

void HostClientPrivate::readError() {
  if (!process) return;
  const Watch watch(this);
  errors.append(process->readAllStandardError());
  QByteArray line;
  while (!watch.changed()) {
    const LineBuffer::Take taken = errors.take(&line);
    if (taken == LineBuffer::Take::None) break;
    // An overlong line is shown cut.
    if (!line.trimmed().isEmpty()) emit q->logLineReceived(LogLine::parse(line));
  }
}

void HostClientPrivate::handleLine(QByteArray line) {
  if (line.size() < k_offThreadBytes) {
    handleParsed(parseLine(std::move(line)));
    return;
  }
  parsing = true;
  auto promise = std::make_shared<QPromise<ParsedLine>>();
  QFuture<ParsedLine> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, line = std::move(line)]() mutable {
    promise->addResult(parseLine(std::move(line)));
    promise->finish();
  });
  // Dropped when the client is deleted, or the host let go of meanwhile.
  future.then(q, [this, current = generation](const ParsedLine& parsed) {
    if (current != generation) return;
    parsing = false;
    const Watch watch(this);
    handleParsed(parsed);
    if (watch.changed()) return;
    readOutput();
    if (watch.changed() || parsing || !std::exchange(finishPending, false)) return;
    processFinished(pendingExitCode, pendingExitStatus);
  });
}

void HostClientPrivate::handleParsed(const ParsedLine& parsed) {
  if (parsed.empty) return;
  if (!parsed.problem.isEmpty()) {
    reportProblem(parsed.problem);
    return;
  }
  const QByteArray& line = parsed.head;
  const QJsonObject& message = parsed.message;
  const QString type = message.value(QLatin1String("type")).toString();
  if (!sawFirstLine) {
    handleFirstLine(message, type, line);
  } else if (type == QLatin1String("toolResult") || type == QLatin1String("toolError") ||
             type == QLatin1String("error")) {
    handleReply(message, type, line);
  } else if (type == QLatin1String("toolProgress")) {
    handleProgress(message);
  } else if (type == QLatin1String("skillLoadFailed")) {
    handleFailure(message);
  } else if (type == QLatin1String("skillStatus")) {
    const QJsonValue code = message.value(QLatin1String("exitCode"));
    emit q->skillStatusReceived(message.value(QLatin1String("skill")).toString(),
                                message.value(QLatin1String("state")).toString(), code.isDouble() ? code.toInt() : -1,
                                message.value(QLatin1String("stderrTail")).toString());
  } else if (type == QLatin1String("capabilitiesChanged")) {
    // The whole list tells where the added tools stand. In serial mode it
    // is already asked for after each reload.
    if (startedConcurrent) writeRefresh(QString());
  } else {
    reportProblem(QStringLiteral("message of unknown type from the host, dropped: %1").arg(quote(line)));
  }
}

void HostClientPrivate::handleFirstLine(const QJsonObject& message, const QString& type, const QByteArray& line) {
  sawFirstLine = true;
  const Watch watch(this);
  if (type != QLatin1String("capabilitiesReady")) {
    // Not a host, or not one the client can speak to: it is stopped, and
    // what waited for it fails.
    const QString problem = QStringLiteral("expected capabilitiesReady first: %1").arg(quote(line));
    reportProblem(problem);
    if (watch.changed()) return;
    std::deque<Outgoing> waiting = std::exchange(queued, {});
    const QPointer<HostClient> client(q);
    stop();
    if (client) emit client->errorOccurred(problem);
    for (Outgoing& request : waiting) {
      if (request.reply) request.reply->finishWithError(HostReply::Error::ProtocolError, problem);
    }
    return;
  }
  const QJsonArray tools = message.value(QLatin1String("tools")).toArray();
  model->setOwners(message.value(QLatin1String("owners")).toObject());
  if (watch.changed()) return;
  setTools(tools);
  if (watch.changed()) return;
  // A host stopped while starting still reports its tools, but is sent
  // nothing more.
  if (state == State::Starting) setState(State::Ready);
  if (watch.changed()) return;
  emit q->capabilitiesReady(tools);
  // The host reads its input now: what waited goes out in order.
  while (!watch.changed() && state == State::Ready && !queued.empty()) {
    Outgoing next = std::move(queued.front());
    queued.pop_front();
    write(std::move(next));
  }
}

void HostClientPrivate::handleReply(const QJsonObject& message, const QString& type, const QByteArray& line) {
  const Watch watch(this);
  if (pending.empty()) {
    reportProblem(QStringLiteral("reply with no request outstanding, dropped: %1").arg(quote(line)));
    return;
  }
  const QJsonValue idValue = message.value(QLatin1String("id"));
  const qint64 id = idValue.isDouble() ? idValue.toInteger(-1) : -1;
  if (pending.find(id) == pending.end()) {
    reportProblem(
        QStringLiteral("reply out of order (no request outstanding has its id), dropped: %1").arg(quote(line)));
    return;
  }
  if (!startedConcurrent) {
    // The host answers in order: the requests before this one will never
    // be answered.
    while (!watch.changed() && !pending.empty() && pending.begin()->first < id) {
      Outgoing skipped = std::move(pending.begin()->second);
      pending.erase(pending.begin());
      if (skipped.refresh) --refreshesInFlight;
      const QString problem = QStringLiteral("the host answered request %1 before this one").arg(id);
      reportProblem(QStringLiteral("%1 (id %2)").arg(problem).arg(skipped.id));
      if (skipped.reply && !watch.changed()) skipped.reply->finishWithError(HostReply::Error::ProtocolError, problem);
    }
    if (watch.changed()) return;
  }
  auto it = pending.find(id);
  if (it == pending.end()) return;
  Outgoing request = std::move(it->second);
  pending.erase(it);
  const bool success = type == QLatin1String("toolResult");
  if (request.refresh) {
    --refreshesInFlight;
    if (success) {
      // The skills of the rows as they are once the list is followed.
      model->setOwners(message.value(QLatin1String("owners")).toObject());
      if (watch.changed()) return;
      applyToolList(message.value(QLatin1String("tools")).toArray(), request.refreshFor);
    } else {
      reportProblem(QStringLiteral("the tool list after a change did not come: %1").arg(quote(line)));
    }
    if (!watch.changed() && refreshesInFlight == 0 && std::exchange(refreshAgain, false)) writeRefresh(QString());
    return;
  }
  // In concurrent mode a list asked for now is the one after the reload.
  if (request.reload && startedConcurrent) writeRefresh(request.skill);
  if (watch.changed() || !request.reply) return;  // its owner let it go
  if (success) {
    switch (request.request) {
      case HostReply::Request::ListTools:
        request.reply->finishWithResult(message.value(QLatin1String("tools")));
        break;
      case HostReply::Request::Other:
        request.reply->finishWithResult(message);
        break;
      case HostReply::Request::ReloadSkill:
        request.reply->finishWithResult(message.value(QLatin1String("result")));
        break;
      case HostReply::Request::CallTool:
        request.reply->finishWithToolResult(message);
        break;
    }
  } else {
    const QString text = message.value(QLatin1String("error")).toString();
    request.reply->finishWithError(errorOfText(text), text);
  }
}

void HostClientPrivate::handleProgress(const QJsonObject& message) {
  const auto it = pending.find(message.value(QLatin1String("id")).toInteger(-1));
  const QJsonValue progress = message.value(QLatin1String("progress"));
  if (it == pending.end() || !it->second.reply || !progress.isDouble()) return;
  const QJsonValue total = message.value(QLatin1String("total"));
  emit it->second.reply->progress(progress.toDouble(), total.isDouble() ? total.toDouble() : -1.0,
                                  message.value(QLatin1String("message")).toString());
}

void HostClientPrivate::handleFailure(const QJsonObject& message) {
  SkillFailure failure{
      message.value(QLatin1String("skill")).toString(), message.value(QLatin1String("reason")).toString(), {}};
  const QJsonArray missing = message.value(QLatin1String("missing")).toArray();
  for (const QJsonValue name : missing) failure.missing << name.toString();
  failures.removeIf([&](const SkillFailure& known) { return known.skill == failure.skill; });
  failures.append(failure);
  const Watch watch(this);
  emit q->skillFailuresChanged();
  if (watch.changed()) return;
  emit q->skillLoadFailed(failure.skill, failure.reason, failure.missing);
}

void HostClientPrivate::applyToolList(const QJsonArray& tools, const QString& reloaded) {
  // Compared as whole descriptors, each counted once: a changed description
  // is one descriptor removed and one added.
  QList<QJsonObject> before;
  const QJsonArray known = model->tools();
  for (const QJsonValue tool : known) before.append(tool.toObject());
  QJsonArray added;
  for (const QJsonValue tool : tools) {
    const qsizetype at = before.indexOf(tool.toObject());
    if (at >= 0) {
      before.removeAt(at);
    } else {
      added.append(tool);
    }
  }
  QJsonArray removed;
  for (const QJsonObject& tool : std::as_const(before)) removed.append(tool);
  const Watch watch(this);
  // A reload that brought tools made its skill available; one that brought
  // none may have left it without its programs (the host answers "ok"
  // either way), so its failure stays.
  if (!reloaded.isEmpty() && !added.isEmpty() &&
      failures.removeIf([&](const SkillFailure& failure) { return failure.skill == reloaded; }) > 0) {
    emit q->skillFailuresChanged();
    if (watch.changed()) return;
  }
  if (added.isEmpty() && removed.isEmpty()) return;
  model->follow(tools);
  if (watch.changed()) return;
  emit q->toolsChanged();
  if (watch.changed()) return;
  emit q->capabilitiesChanged(added, removed);
}

void HostClientPrivate::processError(QProcess::ProcessError error) {
  if (error != QProcess::FailedToStart || !process) return;
  const QString message = QStringLiteral("cannot start %1: %2").arg(program, process->errorString());
  qCWarning(lcHostClient).noquote() << message;
  detachProcess();
  const std::vector<QPointer<HostReply>> outstanding = takeOutstanding();
  restartPending = false;
  const QPointer<HostClient> client(q);
  setState(State::NotRunning);
  if (client) emit client->errorOccurred(message);
  // Deleting the client deletes the replies with it.
  for (const QPointer<HostReply>& reply : outstanding) {
    if (reply) reply->finishWithError(HostReply::Error::HostNotRunningError, message);
  }
}

void HostClientPrivate::processFinished(int exitCode, QProcess::ExitStatus exitStatus) {
  if (!process) return;
  if (parsing) {
    // Told once the line being read has been handled, and those after it.
    finishPending = true;
    pendingExitCode = exitCode;
    pendingExitStatus = exitStatus;
    return;
  }
  const Watch watch(this);
  // What the host wrote last, a last line without a line feed included.
  readOutput();
  if (watch.changed()) return;
  if (parsing) {
    finishPending = true;
    pendingExitCode = exitCode;
    pendingExitStatus = exitStatus;
    return;
  }
  readError();
  if (watch.changed()) return;
  QByteArray rest = output.takeRest();
  if (!rest.isEmpty()) handleParsed(parseLine(std::move(rest)));
  if (watch.changed()) return;
  rest = errors.takeRest();
  if (!rest.trimmed().isEmpty()) emit q->logLineReceived(LogLine::parse(rest));
  if (watch.changed()) return;
  // What the host started must not outlive it.
  endTree();
  detachProcess();
  const std::vector<QPointer<HostReply>> outstanding = takeOutstanding();
  const bool restart = std::exchange(restartPending, false);
  // The state is settled before anything is told, so that a slot may start
  // the host again.
  const QPointer<HostClient> client(q);
  setTools({});
  if (client) setState(State::NotRunning);
  for (const QPointer<HostReply>& reply : outstanding) {
    if (reply) reply->finishWithError(HostReply::Error::HostEndedError, HostReply::hostEndedError());
  }
  if (!client) return;
  emit q->hostFinished(exitCode, exitStatus);
  if (client && restart && !process && !destroying) start();
}

std::vector<QPointer<HostReply>> HostClientPrivate::takeOutstanding() {
  std::vector<QPointer<HostReply>> replies;
  for (auto& [id, request] : pending) replies.push_back(request.reply);
  for (Outgoing& request : queued) replies.push_back(request.reply);
  pending.clear();
  queued.clear();
  refreshesInFlight = 0;
  refreshAgain = false;
  return replies;
}

void HostClientPrivate::detachProcess() {
  killTimer->stop();
  QProcess* detached = std::exchange(process, nullptr);
  ++generation;
  parsing = false;
  finishPending = false;
  detached->disconnect(q);
  // Let go of now, often in one of its own signals: a slot that deletes the
  // client must not take it along.
  detached->setParent(nullptr);
  detached->deleteLater();
}

}  // namespace Tallowfen
