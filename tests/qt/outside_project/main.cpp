// Links the client and asks it for a host that does not exist.
#include <QCoreApplication>
#include <QTextStream>

#include "tallowfen_qt/hostclient.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Tallowfen::HostClient client;
  client.setProgram(QStringLiteral("/nonexistent/tallowfen-skill-host"));
  QObject::connect(&client, &Tallowfen::HostClient::errorOccurred, [&](const QString& message) {
    QTextStream(stdout) << "outside: " << message << Qt::endl;
    app.exit(0);
  });
  client.start();
  return QCoreApplication::exec();
}
