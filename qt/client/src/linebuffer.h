#pragma once
// Bytes from a pipe taken as lines, with a bound. Internal to the client.
//
// Each read is appended once and only the new bytes are searched for a line
// end, so a long line costs its length once, not once per read. A line
// longer than the limit is not kept: its first `limit` bytes are handed out
// as overlong and the rest is dropped up to its end, so the buffer never
// holds more than the limit plus one read.

#include <QByteArray>

namespace Tallowfen {

class LineBuffer {
 public:
  enum class Ends { LineFeed, LineFeedOrReturn };
  enum class Take { None, Line, Overlong };

  LineBuffer(qsizetype limit, Ends ends) : m_limit(limit), m_ends(ends) {}

  void append(const QByteArray& bytes);
  // The next whole line, without its end (a carriage return before a line
  // feed dropped too): Line, or Overlong with the line's head. None when no
  // whole line is held.
  Take take(QByteArray* line);
  // What is held after the last line end (at the end of the stream).
  QByteArray takeRest();
  void clear();
  qsizetype limit() const { return m_limit; }

 private:
  qsizetype findEnd() const;

  qsizetype m_limit;
  Ends m_ends;
  QByteArray m_data;
  qsizetype m_start = 0;    // where the next line begins
  qsizetype m_scan = 0;     // the bytes before this hold no line end
  bool m_dropping = false;  // in the rest of an overlong line
};

}  // namespace Tallowfen
