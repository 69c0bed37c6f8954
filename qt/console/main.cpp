// tallowfen-skill-console [--host PROGRAM] [SKILLS_DIR]...
// The Skill Console on the host beside it (or PROGRAM), scanning the folders
// given (default: skills in the current folder, as the host does).

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>

#include "consolewindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Skill Console"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Try the skills of tallowfen-skill-host."));
  parser.addHelpOption();
  parser.addOption({QStringLiteral("host"), QStringLiteral("The host program (default: the one beside this program)."),
                    QStringLiteral("PROGRAM"),
                    QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tallowfen-skill-host"))});
  parser.addPositionalArgument(QStringLiteral("skills-dir"), QStringLiteral("Skills folders (default: skills)."));
  parser.process(app);
  QStringList dirs = parser.positionalArguments();
  if (dirs.isEmpty()) dirs << QStringLiteral("skills");
  Tallowfen::ConsoleWindow window(parser.value(QStringLiteral("host")), dirs);
  window.show();
  return QApplication::exec();
}
