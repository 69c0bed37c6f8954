// Starts the host on a skills folder, runs one command through vexil-cmd's
// run_command, prints the result and ends the host through its input.
// Usage: embed_host HOST_PROGRAM SKILLS_DIR
#include <QCoreApplication>
#include <QTextStream>

#include "tallowfen_qt/hostclient.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 3) return 2;

  Tallowfen::HostClient host;
  host.setProgram(args.at(1));
  host.setSkillsDirs({args.at(2)});
  QTextStream out(stdout);

  QObject::connect(&host, &Tallowfen::HostClient::errorOccurred, [&](const QString& message) {
    out << "cannot start: " << message << Qt::endl;
    app.exit(1);
  });
  QObject::connect(&host, &Tallowfen::HostClient::capabilitiesReady, [&](const QJsonArray& tools) {
    out << tools.size() << " tool(s) ready" << Qt::endl;
    Tallowfen::HostReply* reply = host.callTool("run_command", QJsonObject{{"command", "echo hello from a skill"}});
    QObject::connect(reply, &Tallowfen::HostReply::finished, [&, reply] {
      out << (reply->hasError() ? "error: " + reply->errorString() : reply->resultText()) << Qt::endl;
      reply->deleteLater();
      host.stop();  // closes the host's input: it ends by itself
    });
  });
  QObject::connect(&host, &Tallowfen::HostClient::hostFinished, [&](int exitCode) { app.exit(exitCode); });

  host.start();
  return app.exec();
}
