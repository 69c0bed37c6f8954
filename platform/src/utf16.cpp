#include "platform/utf16.h"

#include <algorithm>

namespace platform {

namespace {

bool is_high(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // A kept lone surrogate lands here too, as ED A0..BF xx.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string utf8_from_utf16(std::u16string_view text, LoneSurrogate lone) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (is_high(c) && i + 1 < text.size() && is_low(text[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      ++i;
    } else if ((is_high(c) || is_low(c)) && lone == LoneSurrogate::replace) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

tallowfen::Result<std::size_t> Utf16Reader::read(char* buffer, std::size_t size) {
  while (m_pending.empty() && !m_ended) {
    TALLOWFEN_TRY_ASSIGN(std::u16string chunk, m_read_chunk());
    if (chunk.empty()) {
      m_ended = true;
      if (m_held != 0) m_pending = utf8_from_utf16(std::u16string(1, m_held), LoneSurrogate::keep);
      m_held = 0;
      break;
    }
    if (m_held != 0) chunk.insert(chunk.begin(), m_held);
    m_held = 0;
    // The first half of a pair may end this chunk, its second half start
    // the next: keep it back until then.
    if (is_high(chunk.back())) {
      m_held = chunk.back();
      chunk.pop_back();
    }
    m_pending = utf8_from_utf16(chunk, LoneSurrogate::keep);
  }
  const std::size_t n = std::min(size, m_pending.size());
  m_pending.copy(buffer, n);
  m_pending.erase(0, n);
  return n;
}

}  // namespace platform
