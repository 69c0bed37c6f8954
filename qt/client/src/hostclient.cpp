#include "tallowfen_qt/hostclient.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QStringDecoder>
#include <cmath>
#include <utility>

Q_LOGGING_CATEGORY(lcHostClient, "tallowfen.client")

namespace Tallowfen {

namespace {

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

// Each whole line of `buffer` (without its line feed, a carriage return
// before it dropped) to `handle`; the unended rest stays in `buffer`.
template <typename Handle>
void takeLines(QByteArray& buffer, Handle&& handle) {
  qsizetype start = 0;
  for (;;) {
    const qsizetype end = buffer.indexOf('\n', start);
    if (end < 0) break;
    QByteArray line = buffer.mid(start, end - start);
    if (line.endsWith('\r')) line.chop(1);
    start = end + 1;
    handle(std::move(line));
  }
  buffer.remove(0, start);
}

}  // namespace

HostClient::HostClient(QObject* parent)
    : QObject(parent), m_environment(QProcessEnvironment::systemEnvironment()), m_model(new ToolListModel(this)) {
  qRegisterMetaType<Tallowfen::LogLine>();
  m_killTimer.setSingleShot(true);
  connect(&m_killTimer, &QTimer::timeout, this, [this] {
    if (m_process) {
      qCWarning(lcHostClient) << "host still running" << m_stopTimeoutMs << "ms after its input was closed: killing it";
      m_process->kill();
    }
  });
}

HostClient::~HostClient() { stopAndWait(); }

void HostClient::setProgram(const QString& program) { m_program = program; }
void HostClient::setSkillsDirs(const QStringList& dirs) { m_skillsDirs = dirs; }
void HostClient::setProcessEnvironment(const QProcessEnvironment& environment) { m_environment = environment; }
void HostClient::setWorkingDirectory(const QString& dir) { m_workingDirectory = dir; }

void HostClient::setState(State state) {
  if (m_state == state) return;
  m_state = state;
  emit stateChanged(state);
}

void HostClient::start() {
  if (m_process) return;
  m_process = new QProcess(this);
  QStringList arguments;
  for (const QString& dir : std::as_const(m_skillsDirs)) arguments << QStringLiteral("--skills-dir") << dir;
  m_process->setProcessEnvironment(m_environment);
  if (!m_workingDirectory.isEmpty()) m_process->setWorkingDirectory(m_workingDirectory);
  connect(m_process, &QProcess::readyReadStandardOutput, this, &HostClient::readStandardOutput);
  connect(m_process, &QProcess::readyReadStandardError, this, &HostClient::readStandardError);
  connect(m_process, &QProcess::errorOccurred, this, &HostClient::processError);
  connect(m_process, &QProcess::finished, this, &HostClient::processFinished);
  m_stdoutBuffer.clear();
  m_stderrBuffer.clear();
  m_failures.clear();
  m_model->setTools({});
  setState(State::Starting);
  m_process->start(m_program, arguments);
}

void HostClient::stop() {
  if (!m_process || m_state == State::Stopping) return;
  setState(State::Stopping);
  m_process->closeWriteChannel();
  m_killTimer.start(m_stopTimeoutMs);
}

void HostClient::stopAndWait() {
  if (!m_process) return;
  stop();
  // waitForFinished() delivers finished() and errorOccurred(), whose
  // handlers let go of the process: check it after each wait.
  if (m_process->state() != QProcess::NotRunning && !m_process->waitForFinished(m_stopTimeoutMs) && m_process) {
    qCWarning(lcHostClient) << "host still running" << m_stopTimeoutMs << "ms after its input was closed: killing it";
    m_process->kill();
    m_process->waitForFinished(-1);
  }
  if (m_process) processFinished(m_process->exitCode(), m_process->exitStatus());
}

HostReply* HostClient::callTool(const QString& name, const QJsonValue& args) {
  return send(HostReply::Request::CallTool, name,
              QJsonObject{{QStringLiteral("type"), QStringLiteral("toolCall")},
                          {QStringLiteral("tool"), name},
                          {QStringLiteral("args"), args}});
}

HostReply* HostClient::listTools() {
  return send(HostReply::Request::ListTools, QString(),
              QJsonObject{{QStringLiteral("type"), QStringLiteral("listTools")}});
}

HostReply* HostClient::reloadSkill(const QString& skill) {
  HostReply* reply =
      send(HostReply::Request::ReloadSkill, skill,
           QJsonObject{{QStringLiteral("type"), QStringLiteral("reloadSkill")}, {QStringLiteral("skill"), skill}});
  if (reply->isFinished() || m_state == State::NotRunning || m_state == State::Stopping) return reply;
  // The host answers in order, so this list is the one after the reload.
  const qint64 id = m_nextId++;
  const QJsonObject refresh{{QStringLiteral("type"), QStringLiteral("listTools")}, {QStringLiteral("id"), id}};
  enqueue(Outgoing{id, HostReply::Request::ListTools, nullptr, true,
                   QJsonDocument(refresh).toJson(QJsonDocument::Compact) + '\n'});
  return reply;
}

HostReply* HostClient::sendRequest(const QString& type, const QJsonObject& members) {
  QJsonObject message = members;
  message.insert(QStringLiteral("type"), type);
  return send(HostReply::Request::Other, type, message);
}

HostReply* HostClient::send(HostReply::Request request, const QString& name, QJsonObject message) {
  const qint64 id = m_nextId++;
  auto* reply = new HostReply(request, id, name, this);
  message.insert(QStringLiteral("id"), id);
  QString problem = unsendable(message, 1);
  if (!problem.isEmpty()) {
    failLater(reply, QStringLiteral("request not sent: it holds %1").arg(problem));
    return reply;
  }
  QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
  if (line.contains('\n') || !isUtf8(line)) {
    failLater(reply, QStringLiteral("request not sent: it does not make one line of UTF-8"));
    return reply;
  }
  if (m_state == State::NotRunning) {
    failLater(reply, QStringLiteral("host not running"));
    return reply;
  }
  if (m_state == State::Stopping) {
    failLater(reply, QStringLiteral("host stopping"));
    return reply;
  }
  line += '\n';
  enqueue(Outgoing{id, request, reply, false, std::move(line)});
  return reply;
}

void HostClient::enqueue(Outgoing outgoing) {
  if (m_state == State::Ready) {
    write(std::move(outgoing));
  } else {
    m_queued.push_back(std::move(outgoing));
  }
}

void HostClient::write(Outgoing outgoing) {
  // A failed write shows as the host's end, which fails the request.
  m_process->write(outgoing.line);
  outgoing.line.clear();
  m_pending.push_back(std::move(outgoing));
}

void HostClient::failLater(HostReply* reply, const QString& error) {
  // finished() comes after the call that made the reply has returned, as
  // with every reply.
  QMetaObject::invokeMethod(
      reply, [reply, error] { reply->finishWithError(error); }, Qt::QueuedConnection);
}

void HostClient::reportProblem(const QString& message) {
  qCWarning(lcHostClient).noquote() << message;
  emit protocolError(message);
}

void HostClient::readStandardOutput() {
  if (!m_process) return;
  m_stdoutBuffer += m_process->readAllStandardOutput();
  takeLines(m_stdoutBuffer, [this](QByteArray line) { handleLine(std::move(line)); });
}

void HostClient::readStandardError() {
  if (!m_process) return;
  m_stderrBuffer += m_process->readAllStandardError();
  takeLines(m_stderrBuffer, [this](const QByteArray& line) {
    if (!line.trimmed().isEmpty()) emit logLineReceived(LogLine::parse(line));
  });
}

void HostClient::handleLine(QByteArray line) {
  line = line.trimmed();
  if (line.isEmpty()) return;
  if (!isUtf8(line)) {
    reportProblem(QStringLiteral("line from the host is not UTF-8, dropped: %1").arg(quote(line)));
    return;
  }
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
  if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
    reportProblem(QStringLiteral("line from the host is not a JSON object, dropped: %1").arg(quote(line)));
    return;
  }
  const QJsonObject message = document.object();
  const QString type = message.value(QLatin1String("type")).toString();

  if (m_state == State::Starting) {
    if (type != QLatin1String("capabilitiesReady")) {
      reportProblem(QStringLiteral("expected capabilitiesReady first, dropped: %1").arg(quote(line)));
      return;
    }
    const QJsonArray tools = message.value(QLatin1String("tools")).toArray();
    m_model->setTools(tools);
    setState(State::Ready);
    emit capabilitiesReady(tools);
    // The host reads its input now: what waited goes out in order.
    while (m_state == State::Ready && !m_queued.empty()) {
      Outgoing next = std::move(m_queued.front());
      m_queued.pop_front();
      write(std::move(next));
    }
    return;
  }
  if (type == QLatin1String("toolResult") || type == QLatin1String("toolError") || type == QLatin1String("error")) {
    handleReply(message, type, line);
  } else if (type == QLatin1String("skillLoadFailed")) {
    SkillFailure failure{
        message.value(QLatin1String("skill")).toString(), message.value(QLatin1String("reason")).toString(), {}};
    const QJsonArray missing = message.value(QLatin1String("missing")).toArray();
    for (const QJsonValue name : missing) failure.missing << name.toString();
    m_failures.removeIf([&](const SkillFailure& known) { return known.skill == failure.skill; });
    m_failures.append(failure);
    emit skillLoadFailed(failure.skill, failure.reason, failure.missing);
  } else if (type == QLatin1String("capabilitiesChanged")) {
    // The host names only what a reload added; the whole list that the
    // client asked for after the reload follows and updates the model.
  } else {
    reportProblem(QStringLiteral("message of unknown type from the host, dropped: %1").arg(quote(line)));
  }
}

void HostClient::handleReply(const QJsonObject& message, const QString& type, const QByteArray& line) {
  if (m_pending.empty()) {
    reportProblem(QStringLiteral("reply with no request outstanding, dropped: %1").arg(quote(line)));
    return;
  }
  const QJsonValue id = message.value(QLatin1String("id"));
  const qint64 expected = m_pending.front().id;
  if (!id.isDouble() || id.toInteger(-1) != expected) {
    reportProblem(QStringLiteral("reply out of order (the oldest request has id %1), dropped: %2")
                      .arg(expected)
                      .arg(quote(line)));
    return;
  }
  Outgoing request = std::move(m_pending.front());
  m_pending.pop_front();
  const bool success = type == QLatin1String("toolResult");
  if (request.refresh) {
    if (success) {
      applyToolList(message.value(QLatin1String("tools")).toArray());
    } else {
      reportProblem(QStringLiteral("the tool list after a reload did not come: %1").arg(quote(line)));
    }
    return;
  }
  if (!request.reply) return;  // its owner deleted it
  if (success) {
    switch (request.request) {
      case HostReply::Request::ListTools:
        request.reply->finishWithResult(message.value(QLatin1String("tools")));
        break;
      case HostReply::Request::Other:
        request.reply->finishWithResult(message);
        break;
      case HostReply::Request::ReloadSkill:
        // Loaded again: an earlier failure of the skill is history.
        m_failures.removeIf([&](const SkillFailure& failure) { return failure.skill == request.reply->name(); });
        request.reply->finishWithResult(message.value(QLatin1String("result")));
        break;
      case HostReply::Request::CallTool:
        request.reply->finishWithResult(message.value(QLatin1String("result")));
        break;
    }
  } else {
    request.reply->finishWithError(message.value(QLatin1String("error")).toString());
  }
}

void HostClient::applyToolList(const QJsonArray& tools) {
  // Compared as whole descriptors, each counted once: a changed description
  // is one descriptor removed and one added.
  QList<QJsonObject> before;
  const QJsonArray known = m_model->tools();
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
  if (added.isEmpty() && removed.isEmpty()) return;
  m_model->applyChange(added, removed);
  emit capabilitiesChanged(added, removed);
}

void HostClient::processError(QProcess::ProcessError error) {
  if (error != QProcess::FailedToStart || !m_process) return;
  const QString message = QStringLiteral("cannot start %1: %2").arg(m_program, m_process->errorString());
  qCWarning(lcHostClient).noquote() << message;
  detachProcess();
  failOutstanding(message);
  setState(State::NotRunning);
  emit errorOccurred(message);
}

void HostClient::processFinished(int exitCode, QProcess::ExitStatus exitStatus) {
  if (!m_process) return;
  // What the host wrote last, a last line without a line feed included.
  readStandardOutput();
  readStandardError();
  if (!m_stdoutBuffer.isEmpty()) handleLine(std::exchange(m_stdoutBuffer, {}));
  if (!m_stderrBuffer.trimmed().isEmpty()) emit logLineReceived(LogLine::parse(std::exchange(m_stderrBuffer, {})));
  detachProcess();
  failOutstanding(HostReply::hostEndedError());
  m_model->setTools({});
  setState(State::NotRunning);
  emit hostFinished(exitCode, exitStatus);
}

void HostClient::detachProcess() {
  m_killTimer.stop();
  QProcess* process = std::exchange(m_process, nullptr);
  process->disconnect(this);
  process->deleteLater();
}

void HostClient::failOutstanding(const QString& error) {
  std::deque<Outgoing> outstanding = std::exchange(m_pending, {});
  for (Outgoing& queued : m_queued) outstanding.push_back(std::move(queued));
  m_queued.clear();
  for (Outgoing& request : outstanding) {
    if (request.reply) request.reply->finishWithError(error);
  }
}

}  // namespace Tallowfen
