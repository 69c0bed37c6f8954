// The SKILL.md reader on arbitrary text. Properties beyond not crashing
// (time and memory per input are bounded by the run's -timeout and
// -rss_limit_mb): every failure carries one of the two message forms; a
// manifest that reads is one whose first line is the three dashes; and
// reading is a function of the text (a second read gives the same record).

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "manifest.h"
#include "tallowfen/utf8.h"

namespace {

bool same(const tallowfen::SkillMeta& a, const tallowfen::SkillMeta& b) {
  if (a.name != b.name || a.description != b.description) return false;
  if (a.metadata.openclaw.has_value() != b.metadata.openclaw.has_value()) return false;
  if (!a.metadata.openclaw) return true;
  const auto& x = *a.metadata.openclaw;
  const auto& y = *b.metadata.openclaw;
  if (x.os != y.os || x.requires_.bins != y.requires_.bins || x.install.size() != y.install.size()) return false;
  for (std::size_t i = 0; i < x.install.size(); ++i) {
    if (x.install[i].id != y.install[i].id || x.install[i].kind != y.install[i].kind ||
        x.install[i].package != y.install[i].package) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  // The registry hands over only text that decoded as UTF-8.
  if (!tallowfen::is_valid_utf8(text)) return 0;
  const auto meta = tallowfen::parse_manifest(text);
  if (!meta) {
    const auto& message = meta.error();
    FUZZ_CHECK(message == "SKILL.md does not start with ---" || message.starts_with("YAML parse error: "),
               "a failure message of neither form");
    FUZZ_CHECK(tallowfen::is_valid_utf8(message), "a failure message that is not UTF-8");
    return 0;
  }
  const auto first_line = text.substr(0, text.find('\n'));
  auto trimmed = tallowfen::trim_unicode_whitespace(first_line);
  FUZZ_CHECK(trimmed == "---", "a manifest read although its first line is not the dashes");
  const auto again = tallowfen::parse_manifest(text);
  FUZZ_CHECK(again.ok() && same(*meta, *again), "reading the same text twice gave different records");
  FUZZ_CHECK(tallowfen::is_valid_utf8(meta->name), "a name that is not UTF-8");
  return 0;
}
