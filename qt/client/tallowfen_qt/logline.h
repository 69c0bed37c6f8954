#pragma once
// One line of the host's standard error, split into its parts when it has
// the host's log format ("TIME LEVEL TARGET: TEXT"), kept raw otherwise.

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>

namespace Tallowfen {

struct LogLine {
  enum class Level { Trace, Debug, Info, Warn, Error };

  // False for a line without the log format (a skill server's own output,
  // the host's final "Error: ..." line): then only raw is set.
  bool structured = false;
  QDateTime time;    // UTC, microseconds cut to milliseconds by QDateTime
  QString timeText;  // the time as written, with its microseconds
  Level level = Level::Error;
  QString target;
  QString text;
  QString raw;  // the whole line, colour sequences removed

  // Splits one line (without its line end). Colour sequences are removed
  // first, so lines written without NO_COLOR read the same.
  static LogLine parse(const QByteArray& line);
  static QString levelName(Level level);
};

}  // namespace Tallowfen

Q_DECLARE_METATYPE(Tallowfen::LogLine)
