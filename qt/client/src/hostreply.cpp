#include "tallowfen_qt/hostreply.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <utility>

namespace Tallowfen {

QString HostReply::hostEndedError() { return QStringLiteral("host ended"); }

HostReply::HostReply(Request request, qint64 id, QString name, QObject* parent)
    : QObject(parent), m_request(request), m_id(id), m_name(std::move(name)) {}

QString HostReply::resultText() const {
  if (m_result.isString()) return m_result.toString();
  if (m_result.isObject()) return QString::fromUtf8(QJsonDocument(m_result.toObject()).toJson(QJsonDocument::Indented));
  if (m_result.isArray()) return QString::fromUtf8(QJsonDocument(m_result.toArray()).toJson(QJsonDocument::Indented));
  if (m_result.isUndefined()) return QString();
  // A bare scalar: its JSON text.
  QByteArray wrapped = QJsonDocument(QJsonArray{m_result}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

void HostReply::finishWithResult(const QJsonValue& result) {
  if (m_finished) return;
  m_finished = true;
  m_result = result;
  emit finished();
}

void HostReply::finishWithError(const QString& error) {
  if (m_finished) return;
  m_finished = true;
  m_error = error.isNull() ? QStringLiteral("") : error;
  emit finished();
}

}  // namespace Tallowfen
