#include "tallowfen_qt/hostreply.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <utility>

#include "tallowfen_qt/hostclient.h"

namespace Tallowfen {

class HostReplyPrivate {
 public:
  HostReplyPrivate(HostReply::Request kind, qint64 number, QString text, HostClient* owner)
      : request(kind), id(number), name(std::move(text)), client(owner) {}

  HostReply::Request request;
  qint64 id;
  QString name;
  QPointer<HostClient> client;
  bool finished = false;
  HostReply::Error error = HostReply::Error::NoError;
  QString errorString;
  QJsonValue result;
  QJsonArray content;
  bool isError = false;
  QJsonValue structuredContent = QJsonValue(QJsonValue::Undefined);
};

QString HostReply::hostEndedError() { return QStringLiteral("host ended"); }
QString HostReply::cancelledError() { return QStringLiteral("tool call cancelled"); }

HostReply::HostReply(Request request, qint64 id, QString name, HostClient* client)
    : QObject(client), d(new HostReplyPrivate(request, id, std::move(name), client)) {}

HostReply::~HostReply() {
  // As a network reply aborts on delete: a call still running is cancelled,
  // and its answer dropped.
  if (!d->finished && d->client) d->client->cancelRequest(this);
}

void HostReply::detachFromClient() { d->client = nullptr; }

HostReply::Request HostReply::request() const { return d->request; }
qint64 HostReply::id() const { return d->id; }
QString HostReply::name() const { return d->name; }
bool HostReply::isFinished() const { return d->finished; }
HostReply::Error HostReply::error() const { return d->error; }
QString HostReply::errorString() const { return d->errorString; }
QJsonValue HostReply::result() const { return d->result; }
QJsonArray HostReply::content() const { return d->content; }
bool HostReply::isError() const { return d->isError; }
QJsonValue HostReply::structuredContent() const { return d->structuredContent; }

QString HostReply::resultText() const {
  const QJsonValue& result = d->result;
  if (result.isString()) return result.toString();
  if (result.isObject()) return QString::fromUtf8(QJsonDocument(result.toObject()).toJson(QJsonDocument::Indented));
  if (result.isArray()) return QString::fromUtf8(QJsonDocument(result.toArray()).toJson(QJsonDocument::Indented));
  if (result.isUndefined()) return QString();
  // A bare scalar: its JSON text.
  QByteArray wrapped = QJsonDocument(QJsonArray{result}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

void HostReply::abort() {
  if (d->finished) return;
  if (d->client) d->client->cancelRequest(this);
  finishWithError(Error::CancelledError, cancelledError());
}

void HostReply::finishWithResult(const QJsonValue& result) {
  if (d->finished) return;
  d->finished = true;
  d->result = result;
  announce(false);
}

void HostReply::finishWithToolResult(const QJsonObject& message) {
  if (d->finished) return;
  d->content = message.value(QLatin1String("content")).toArray();
  d->isError = message.value(QLatin1String("isError")).toBool(false);
  d->structuredContent = message.value(QLatin1String("structuredContent"));
  finishWithResult(message.value(QLatin1String("result")));
}

void HostReply::finishWithError(Error error, const QString& text) {
  if (d->finished) return;
  d->finished = true;
  d->error = error;
  d->errorString = text;
  announce(true);
}

void HostReply::announce(bool failed) {
  // A slot may delete the reply, or the client with it (the reply in its
  // own slot is against Qt's rules, but must not corrupt memory): nothing
  // is read of either once it has gone.
  const QPointer<HostReply> self(this);
  if (failed) {
    emit errorOccurred(d->error);
    if (!self) return;
  }
  emit finished();
  if (!self) return;
  if (HostClient* client = d->client) emit client->finished(this);
}

}  // namespace Tallowfen
