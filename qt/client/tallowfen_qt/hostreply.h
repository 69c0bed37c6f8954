#pragma once
// The answer to one request of a HostClient, in the manner of QNetworkReply:
// the client creates it, it emits finished() exactly once, after the call
// that made it has returned (or from abort()), and then holds either the
// result or the error. On an error, errorOccurred() comes just before
// finished(). The caller owns what it does with it and deletes it with
// deleteLater(); the client, its parent, deletes the ones left over.
//
// Lives in the client's thread; use it from there.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QScopedPointer>
#include <QString>

namespace Tallowfen {

class HostClient;
class HostClientPrivate;
class HostReplyPrivate;

class HostReply : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool finished READ isFinished NOTIFY finished)
  Q_PROPERTY(Tallowfen::HostReply::Error error READ error NOTIFY finished)
  Q_PROPERTY(QString errorString READ errorString NOTIFY finished)
  Q_PROPERTY(QJsonValue result READ result NOTIFY finished)
  Q_PROPERTY(QJsonArray content READ content NOTIFY finished)
  Q_PROPERTY(bool isError READ isError NOTIFY finished)
  Q_PROPERTY(QJsonValue structuredContent READ structuredContent NOTIFY finished)
  Q_PROPERTY(qint64 id READ id CONSTANT)
  Q_PROPERTY(QString name READ name CONSTANT)

 public:
  enum class Request { CallTool, ListTools, ReloadSkill, Other };
  Q_ENUM(Request)

  enum class Error {
    NoError,
    HostNotRunningError,  // not started, stopping, or it could not start
    HostEndedError,       // the host ended before it answered
    ToolError,            // the host answered with "toolError" or "error"
    ProtocolError,        // the host's answer could not be matched or read
    TimeoutError,         // the host gave up waiting for the skill server
    CancelledError,       // abort() was called
    InvalidRequestError,  // not sent: the host could not have read it
  };
  Q_ENUM(Error)

  // Deleting a reply that has not finished cancels its request, as
  // abort() does but without a signal.
  ~HostReply() override;

  // The error text when the host ended before the reply came.
  static QString hostEndedError();
  // The error text of a reply ended by abort().
  static QString cancelledError();

  Request request() const;
  // The id the client gave the request on the wire.
  qint64 id() const;
  // The tool's or the skill's name, the type for Other, empty for ListTools.
  QString name() const;

  bool isFinished() const;
  bool hasError() const { return error() != Error::NoError; }
  Error error() const;
  // "toolError"'s text, an "error" reply's text, "host ended", or the
  // reason the client refused to send the request; empty without an error.
  QString errorString() const;
  // CallTool: the tool's text (a string) or its whole result (an object);
  // ReloadSkill: "ok"; ListTools: the tool descriptors (an array); Other:
  // the whole "toolResult" message.
  QJsonValue result() const;
  // The result as text: a string as it is, anything else as indented JSON.
  QString resultText() const;
  // ListTools: the tool descriptors.
  QJsonArray tools() const { return result().toArray(); }

  // A tool call's whole result, from a host in concurrent mode (empty from
  // one in serial mode, which sends the text alone):
  // The content items as the skill's server sent them ("text", "image"
  // with base64 "data" and "mimeType", "resource_link", ..., and whatever
  // else it sent).
  QJsonArray content() const;
  // True when the tool said its result is an error ("isError"): the call
  // itself succeeded (hasError() is false) and result() holds the tool's
  // own account of what went wrong.
  bool isError() const;
  // The server's "structuredContent" as sent (an object when the server
  // keeps to MCP); undefined when it sent none.
  QJsonValue structuredContent() const;

 public slots:
  // Ends the request now with CancelledError (errorOccurred(), then
  // finished()); the host's later answer is dropped. In concurrent mode a
  // tool call the host is running is cancelled there too. Nothing happens
  // to a finished reply.
  void abort();

 signals:
  void finished();
  void errorOccurred(Tallowfen::HostReply::Error error);
  // Concurrent mode, a call made with progress: what the skill server
  // reported, always before finished(). `total` is -1 when not known,
  // `message` empty when none came.
  void progress(double progress, double total, const QString& message);

 private:
  friend class HostClient;
  friend class HostClientPrivate;
  HostReply(Request request, qint64 id, QString name, HostClient* client);
  void finishWithResult(const QJsonValue& result);
  // A tool call's "toolResult": its "result" and the whole result's members.
  void finishWithToolResult(const QJsonObject& message);
  void finishWithError(Error error, const QString& text);
  void announce(bool failed);
  void detachFromClient();

  QScopedPointer<HostReplyPrivate> d;
};

}  // namespace Tallowfen
