#pragma once
// The answer to one request of a HostClient, in the manner of QNetworkReply:
// the client creates it, it emits finished() exactly once, always after the
// call that made it has returned, and then holds either the result or the
// error. The caller owns what it does with it and deletes it with
// deleteLater(); the client, its parent, deletes the ones left over.

#include <QJsonArray>
#include <QJsonValue>
#include <QObject>
#include <QString>

namespace Tallowfen {

class HostClient;

class HostReply : public QObject {
  Q_OBJECT

 public:
  enum class Request { CallTool, ListTools, ReloadSkill, Other };
  Q_ENUM(Request)

  // The error text when the host ended before the reply came.
  static QString hostEndedError();

  Request request() const { return m_request; }
  // The id the client gave the request on the wire.
  qint64 id() const { return m_id; }
  // The tool's or the skill's name, the type for Other, empty for ListTools.
  QString name() const { return m_name; }

  bool isFinished() const { return m_finished; }
  bool hasError() const { return !m_error.isNull(); }
  // "toolError"'s text, an "error" reply's text, "host ended", or the
  // reason the client refused to send the request.
  QString errorString() const { return m_error; }
  // CallTool: the tool's text (a string) or its whole result (an object);
  // ReloadSkill: "ok"; ListTools: the tool descriptors (an array); Other:
  // the whole "toolResult" message.
  QJsonValue result() const { return m_result; }
  // The result as text: a string as it is, anything else as indented JSON.
  QString resultText() const;
  // ListTools: the tool descriptors.
  QJsonArray tools() const { return m_result.toArray(); }

 signals:
  void finished();

 private:
  friend class HostClient;
  HostReply(Request request, qint64 id, QString name, QObject* parent);
  void finishWithResult(const QJsonValue& result);
  void finishWithError(const QString& error);

  Request m_request;
  qint64 m_id;
  QString m_name;
  bool m_finished = false;
  QString m_error;
  QJsonValue m_result;
};

}  // namespace Tallowfen
