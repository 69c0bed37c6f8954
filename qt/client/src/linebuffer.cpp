#include "linebuffer.h"

#include <utility>

namespace Tallowfen {

void LineBuffer::append(const QByteArray& bytes) {
  if (m_start > 0) {
    m_data.remove(0, m_start);
    m_scan -= m_start;
    m_start = 0;
  }
  m_data += bytes;
}

qsizetype LineBuffer::findEnd() const {
  const char* data = m_data.constData();
  for (qsizetype at = m_scan; at < m_data.size(); ++at) {
    const char c = data[at];
    if (c == '\n' || (c == '\r' && m_ends == Ends::LineFeedOrReturn)) return at;
  }
  return -1;
}

LineBuffer::Take LineBuffer::take(QByteArray* line) {
  for (;;) {
    const qsizetype end = m_ends == Ends::LineFeed ? m_data.indexOf('\n', m_scan) : findEnd();
    if (end < 0) {
      m_scan = m_data.size();
      if (m_dropping) {
        clear();
        m_dropping = true;
        return Take::None;
      }
      if (m_data.size() - m_start > m_limit) {
        *line = m_data.mid(m_start, m_limit);
        clear();
        m_dropping = true;
        return Take::Overlong;
      }
      return Take::None;
    }
    qsizetype length = end - m_start;
    const qsizetype next = end + 1;
    if (m_dropping) {
      m_dropping = false;
      m_start = m_scan = next;
      continue;
    }
    if (m_ends == Ends::LineFeed && length > 0 && m_data.at(end - 1) == '\r') --length;
    const bool overlong = length > m_limit;
    if (m_start == 0 && next == m_data.size()) {
      // The line is all that is held: handed out without a copy (a result
      // may be tens of megabytes).
      *line = std::move(m_data);
      line->truncate(overlong ? m_limit : length);
      clear();
      return overlong ? Take::Overlong : Take::Line;
    }
    *line = m_data.mid(m_start, overlong ? m_limit : length);
    m_start = m_scan = next;
    return overlong ? Take::Overlong : Take::Line;
  }
}

QByteArray LineBuffer::takeRest() {
  QByteArray rest = m_dropping ? QByteArray() : m_data.mid(m_start, m_limit);
  clear();
  return rest;
}

void LineBuffer::clear() {
  m_data.clear();
  m_start = m_scan = 0;
  m_dropping = false;
}

}  // namespace Tallowfen
