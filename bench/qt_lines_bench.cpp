// (h) The Qt client's reading of the host's output: one 64,000,000-byte
// line and 100,000 lines of 100 bytes, arriving in reads of 64 KiB (a
// pipe's worth), taken out through the client's LineBuffer, against the way
// the client read them before (each read appended, then the whole buffer
// searched from its first byte) and against copying the same bytes.
// Usage: qt_lines_bench [repeats=3]

#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linebuffer.h"
#include "timing.h"

namespace {

volatile qsizetype g_sink = 0;
constexpr qsizetype k_read = 64 * 1024;

std::vector<QByteArray> reads(const QByteArray& stream) {
  std::vector<QByteArray> chunks;
  for (qsizetype at = 0; at < stream.size(); at += k_read) chunks.push_back(stream.mid(at, k_read));
  return chunks;
}

void viaLineBuffer(const std::vector<QByteArray>& chunks) {
  Tallowfen::LineBuffer buffer(qsizetype{128} * 1024 * 1024, Tallowfen::LineBuffer::Ends::LineFeed);
  QByteArray line;
  for (const QByteArray& chunk : chunks) {
    buffer.append(chunk);
    while (buffer.take(&line) != Tallowfen::LineBuffer::Take::None) g_sink = g_sink + line.size();
  }
}

// The earlier reading: every read searched the whole buffer from byte 0.
void viaRescan(const std::vector<QByteArray>& chunks) {
  QByteArray buffer;
  for (const QByteArray& chunk : chunks) {
    buffer += chunk;
    qsizetype start = 0;
    for (;;) {
      const qsizetype end = buffer.indexOf('\n', start);
      if (end < 0) break;
      const QByteArray line = buffer.mid(start, end - start);
      g_sink = g_sink + line.size();
      start = end + 1;
    }
    buffer.remove(0, start);
  }
}

void viaCopy(const std::vector<QByteArray>& chunks) {
  QByteArray all;
  for (const QByteArray& chunk : chunks) all += chunk;
  g_sink = g_sink + all.size();
}

void measure(const char* what, const QByteArray& stream, int repeats) {
  const std::vector<QByteArray> chunks = reads(stream);
  const double buffered = bench::median_seconds(repeats, [&] { viaLineBuffer(chunks); });
  const double rescanned = bench::median_seconds(repeats, [&] { viaRescan(chunks); });
  const double copied = bench::median_seconds(repeats, [&] { viaCopy(chunks); });
  std::printf("  %-30s LineBuffer %8.3f s   earlier rescan %8.3f s   copy %8.3f s\n", what, buffered, rescanned,
              copied);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  std::printf("(h) Qt client, reading the host's lines in reads of 64 KiB (median of %d)\n", repeats);
  QByteArray big(64000000, 'x');
  big += '\n';
  measure("one line of 64,000,000 bytes", big, repeats);
  QByteArray many;
  for (int i = 0; i < 100000; ++i) many += QByteArray(99, 'y') + '\n';
  measure("100,000 lines of 100 bytes", many, repeats);
  return 0;
}
