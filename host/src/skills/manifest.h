#pragma once
// The SKILL.md manifest: YAML front matter between two lines of three dashes,
// read into typed records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallowfen/result.h"

namespace tallowfen {

struct InstallStep {
  std::string id;
  std::string kind;
  std::string package;
};

struct OpenClawRequires {
  std::vector<std::string> bins;
};

struct OpenClawMeta {
  std::vector<std::string> os;
  // `requires` is a C++20 keyword, hence the trailing underscore.
  OpenClawRequires requires_;
  std::vector<InstallStep> install;
};

struct SkillMetadata {
  std::optional<OpenClawMeta> openclaw;
  // `tallowfen.protocol`, read leniently so that no value of it makes a
  // manifest fail here: the text of a scalar, or else in
  // `protocol_error` what was found instead. The concurrent mode judges it.
  std::optional<std::string> protocol;
  std::optional<std::string> protocol_error;
};

struct SkillMeta {
  std::string name;
  std::string description;
  SkillMetadata metadata;
};

// Reads the whole text of one SKILL.md. Errors: "SKILL.md does not start with
// ---" or "YAML parse error: " followed by the reader's message.
Result<SkillMeta> parse_manifest(std::string_view text);

}  // namespace tallowfen
