// An application that lets go of its client while the host still runs and
// ends at once, as an application closed by its user may: the host stand-in
// keeps running after its input ends, and the client would wait a minute
// before killing it. Prints the host's process id; exits with 0 once the
// application object is gone. Sanitizer builds also check that nothing the
// client made is left behind.

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QTextStream>
#include <QTimer>
#include <memory>

#include "tallowfen_qt/hostclient.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int status = 1;
  {
    QCoreApplication app(argc, argv);
    auto client = std::make_unique<Tallowfen::HostClient>();
    client->setProgram(QString::fromLocal8Bit(argv[1]));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FAKE_HOST_MODE"), QStringLiteral("ignore_eof"));
    client->setProcessEnvironment(environment);
    client->setStopTimeout(60000);
    QObject::connect(client.get(), &Tallowfen::HostClient::stateChanged, &app, [&](Tallowfen::HostClient::State state) {
      if (state != Tallowfen::HostClient::State::Ready) return;
      QTextStream(stdout) << client->processId() << Qt::endl;
      client.reset();
      status = 0;
      app.quit();
    });
    QTimer::singleShot(30000, &app, [&app] { app.exit(3); });
    client->start();
    if (app.exec() != 0) status = 3;
  }
  return status;
}
