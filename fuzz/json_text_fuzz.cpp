// The JSON written form on arbitrary bytes. Properties: whatever parses is
// written compactly (no white space outside strings), reads back to the same
// value (numbers included), and writing it again gives the same bytes; the
// indented form reads back to the same value too; a line is the compact text
// and one line feed, with no other line feed in it. The fast reader and the
// reference reader agree on every input.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "tallowfen/json_text.h"

namespace {

bool white_space_only_in_strings(std::string_view text) {
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;  // control characters must be escaped
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
  }
  return !in_string;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto parsed = tallowfen::parse_json(text);
  // The fast reader agrees with the reference reader: the same verdict, the
  // same error text, and values that are written alike (1, 1u, 1.0 and -0.0
  // are written apart).
  const auto reference = tallowfen::parse_json_reference(text);
  FUZZ_CHECK(parsed.ok() == reference.ok(), "the fast reader and the reference reader disagree on the verdict");
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty(), "a parse error without a message");
    FUZZ_CHECK(parsed.error() == reference.error(), "the fast reader's error text differs from the reference");
    return 0;
  }
  FUZZ_CHECK(tallowfen::to_compact(*parsed) == tallowfen::to_compact(*reference),
             "the fast reader's value differs from the reference");
  const std::string compact = tallowfen::to_compact(*parsed);
  FUZZ_CHECK(white_space_only_in_strings(compact), "compact text holds white space or a raw control character");
  const auto again = tallowfen::parse_json(compact);
  FUZZ_CHECK(again.ok(), "the compact text does not read back");
  FUZZ_CHECK(*again == *parsed, "the value read back differs from the value written");
  FUZZ_CHECK(tallowfen::to_compact(*again) == compact, "writing the value read back gives other bytes");

  const std::string line = tallowfen::to_line(*parsed);
  FUZZ_CHECK(line.size() == compact.size() + 1 && line.back() == '\n' && line.compare(0, compact.size(), compact) == 0,
             "a line is not the compact text and one line feed");
  FUZZ_CHECK(compact.find('\n') == std::string::npos, "compact text holds a line feed");

  const auto indented = tallowfen::parse_json(tallowfen::to_indented(*parsed));
  FUZZ_CHECK(indented.ok() && *indented == *parsed, "the indented form does not read back to the same value");
  return 0;
}
