// The bounded output capture of run_command against decoding everything (a
// differential oracle): fed the same bytes in any chunking, the collector
// gives exactly what decoding the whole stream and cutting it at the limit
// gives, while holding no more than the limit plus four raw bytes.
//
// Input: byte 0 is the limit (small limits reach the cut often; the cut
// does not depend on the limit's size, and the real 512 KiB limit has its
// table of cases in tests/vexil_cmd), byte 1 the chunk size, the rest is the
// stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "run_command.h"
#include "tallowfen/utf8.h"

using vexil_cmd::k_truncation_marker;
using vexil_cmd::OutputCollector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto text = fuzz::as_text(data, size);
  const auto pick = static_cast<unsigned char>(text[0]);
  const std::size_t chunk_size = 1 + static_cast<unsigned char>(text[1]) % 64;
  const std::size_t limit = pick;
  const std::string stream(text.substr(2));

  OutputCollector collector(limit);
  for (std::size_t at = 0; at < stream.size(); at += chunk_size) {
    collector.append(std::string_view(stream).substr(at, chunk_size));
    FUZZ_CHECK(collector.kept_size() <= limit + 4, "the collector holds more than the limit plus four bytes");
  }
  const auto got = collector.finish();

  std::string expected = tallowfen::decode_utf8_lossy(stream);
  const bool cut = expected.size() > limit;
  if (cut) {
    expected.resize(tallowfen::utf8_floor_boundary(expected, limit));
    expected.append(k_truncation_marker);
  }
  FUZZ_CHECK(got.truncated == cut, "the truncation flag differs from decoding everything");
  FUZZ_CHECK(got.text == expected, "the text differs from decoding everything and cutting at the limit");
  FUZZ_CHECK(tallowfen::is_valid_utf8(got.text), "the text is not UTF-8");
  return 0;
}
