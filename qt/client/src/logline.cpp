#include "tallowfen_qt/logline.h"

#include <QRegularExpression>

namespace Tallowfen {

namespace {

const QRegularExpression& colourSequence() {
  static const QRegularExpression pattern(QStringLiteral("\x1b\\[[0-9;]*m"));
  return pattern;
}

// The host's format: UTC time with microseconds and "Z", the level
// right-aligned in five characters, the target and a colon, the message.
const QRegularExpression& logFormat() {
  static const QRegularExpression pattern(
      QStringLiteral(
          "^(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z) (TRACE|DEBUG| INFO| WARN|ERROR) (\\S+): (.*)$"),
      QRegularExpression::DotMatchesEverythingOption);
  return pattern;
}

}  // namespace

LogLine LogLine::parse(const QByteArray& line) {
  LogLine result;
  result.raw = QString::fromUtf8(line);
  result.raw.remove(colourSequence());
  const QRegularExpressionMatch match = logFormat().match(result.raw);
  if (!match.hasMatch()) return result;
  result.structured = true;
  result.timeText = match.captured(1);
  result.time = QDateTime::fromString(result.timeText, Qt::ISODateWithMs);
  const QString level = match.captured(2).trimmed();
  if (level == QLatin1String("TRACE")) {
    result.level = Level::Trace;
  } else if (level == QLatin1String("DEBUG")) {
    result.level = Level::Debug;
  } else if (level == QLatin1String("INFO")) {
    result.level = Level::Info;
  } else if (level == QLatin1String("WARN")) {
    result.level = Level::Warn;
  } else {
    result.level = Level::Error;
  }
  result.target = match.captured(3);
  result.text = match.captured(4);
  return result;
}

QString LogLine::levelName(Level level) {
  switch (level) {
    case Level::Trace:
      return QStringLiteral("TRACE");
    case Level::Debug:
      return QStringLiteral("DEBUG");
    case Level::Info:
      return QStringLiteral("INFO");
    case Level::Warn:
      return QStringLiteral("WARN");
    case Level::Error:
      break;
  }
  return QStringLiteral("ERROR");
}

}  // namespace Tallowfen
