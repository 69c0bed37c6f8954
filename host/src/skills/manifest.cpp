#include "manifest.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tallowfen/utf8.h"
#include "yaml_document.h"

namespace tallowfen {
namespace {

using yaml::at;
using yaml::Node;
using yaml::NodeKind;
using yaml::NodeRef;
using yaml::scalar_kind;
using yaml::ScalarKind;

// ---------------------------------------------------------------------------
// Fixed texts
// ---------------------------------------------------------------------------

constexpr std::string_view k_delimiter = "---";
constexpr std::string_view k_no_delimiter = "SKILL.md does not start with ---";
constexpr std::string_view k_error_prefix = "YAML parse error: ";

// ---------------------------------------------------------------------------
// Cutting out the front matter
// ---------------------------------------------------------------------------

// Yields the next line of `text` from `*pos` and moves past its line feed; a
// CR belongs to the line ending only when a line feed follows it.
std::string_view next_line(std::string_view text, std::size_t* pos) {
  const std::size_t start = *pos;
  const std::size_t lf = text.find('\n', start);
  if (lf == std::string_view::npos) {
    *pos = text.size();
    return text.substr(start);
  }
  *pos = lf + 1;
  std::string_view line = text.substr(start, lf - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_delimiter(std::string_view line) { return trim_unicode_whitespace(line) == k_delimiter; }

// The YAML between the opening dashes and the first later dashes line (or the
// end of the text), each line followed by one LF; none when the first line is
// not the opening delimiter.
std::optional<std::string> cut_front_matter(std::string_view text) {
  std::size_t pos = 0;
  if (text.empty() || !is_delimiter(next_line(text, &pos))) return std::nullopt;
  std::string yaml;
  while (pos < text.size()) {
    const std::string_view line = next_line(text, &pos);
    if (is_delimiter(line)) break;
    yaml.append(line);
    yaml.push_back('\n');
  }
  return yaml;
}

// ---------------------------------------------------------------------------
// Describing values for type errors
// ---------------------------------------------------------------------------

// The "found" half of a type error.
std::string describe(const Node& node) {
  switch (node.kind) {
    case NodeKind::sequence:
      return "a sequence";
    case NodeKind::mapping:
      return "a map";
    case NodeKind::scalar:
      break;
  }
  switch (scalar_kind(node)) {
    case ScalarKind::null_value:
      return "unit value";
    case ScalarKind::boolean:
      return fmt::format("boolean `{}`", node.text);
    case ScalarKind::integer:
      return fmt::format("integer `{}`", node.text);
    case ScalarKind::floating:
      return fmt::format("floating point `{}`", node.text);
    case ScalarKind::string:
      break;
  }
  return "string " + debug_quote(node.text);
}

Error type_error(const NodeRef& found, std::string_view expected) {
  return make_error(fmt::format("invalid type: {}, expected {}{}", describe(*found.node), expected, at(found.mark)));
}

// ---------------------------------------------------------------------------
// Applying the schema
// ---------------------------------------------------------------------------

// A key with nothing after it: an untagged plain scalar without text.
bool is_nothing(const Node& node) {
  return node.kind == NodeKind::scalar && node.plain && node.text.empty() && node.tag.empty();
}

Result<std::string> read_text(const NodeRef& ref) {
  if (ref.node->kind != NodeKind::scalar) return type_error(ref, "a string");
  return ref.node->text;
}

// A list field: a sequence whose elements `read_element` turns into values;
// a key with nothing after it gives an empty list.
template <typename T>
Result<std::vector<T>> read_list(const NodeRef& ref, Result<T> (*read_element)(const NodeRef&)) {
  std::vector<T> values;
  if (is_nothing(*ref.node)) return values;
  if (ref.node->kind != NodeKind::sequence) return type_error(ref, "a sequence");
  values.reserve(ref.node->items.size());
  for (const NodeRef& item : ref.node->items) {
    TALLOWFEN_TRY_ASSIGN(auto value, read_element(item));
    values.push_back(std::move(value));
  }
  return values;
}

// One key a record knows and how its value is stored into the record.
template <typename Record>
struct Field {
  std::string_view key;
  bool required;
  Result<void> (*read)(const NodeRef& value, Record& record);
};

// Stores the result of `read` into `*target`, passing on a failure.
template <typename T>
Result<void> store(Result<T> read, T* target) {
  TALLOWFEN_TRY_ASSIGN(*target, std::move(read));
  return {};
}

// Reads a mapping into `Record` field by field: unknown keys are skipped with
// their values, a known key may appear once, required keys are checked in
// table order after the whole mapping. A key with nothing after it counts as
// an empty mapping where `allow_nothing` says so.
template <typename Record, std::size_t N>
Result<Record> read_record(const NodeRef& ref, std::string_view expected, const std::array<Field<Record>, N>& fields,
                           bool allow_nothing = true) {
  const Node& node = *ref.node;
  Record record{};
  const bool empty = allow_nothing && is_nothing(node);
  if (node.kind != NodeKind::mapping && !empty) return type_error(ref, expected);
  std::array<bool, N> seen{};
  for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
    const NodeRef& key = node.items[i];
    if (key.node->kind != NodeKind::scalar) return type_error(key, "field identifier");
    const auto field =
        std::find_if(fields.begin(), fields.end(), [&](const Field<Record>& f) { return f.key == key.node->text; });
    if (field == fields.end()) continue;
    const auto index = static_cast<std::size_t>(field - fields.begin());
    if (seen[index]) return make_error(fmt::format("duplicate field `{}`{}", field->key, at(key.mark)));
    seen[index] = true;
    TALLOWFEN_TRY(field->read(node.items[i + 1], record));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      return make_error(fmt::format("missing field `{}`{}", fields[i].key, at(ref.mark)));
    }
  }
  return record;
}

Result<std::vector<std::string>> read_text_list(const NodeRef& ref) { return read_list<std::string>(ref, read_text); }

Result<InstallStep> read_install_step(const NodeRef& ref) {
  static constexpr std::array<Field<InstallStep>, 3> k_fields{{
      {"id", true, [](const NodeRef& v, InstallStep& r) { return store(read_text(v), &r.id); }},
      {"kind", true, [](const NodeRef& v, InstallStep& r) { return store(read_text(v), &r.kind); }},
      {"package", false, [](const NodeRef& v, InstallStep& r) { return store(read_text(v), &r.package); }},
  }};
  return read_record(ref, "struct InstallStep", k_fields);
}

Result<OpenClawRequires> read_requires(const NodeRef& ref) {
  static constexpr std::array<Field<OpenClawRequires>, 1> k_fields{{
      {"bins", false, [](const NodeRef& v, OpenClawRequires& r) { return store(read_text_list(v), &r.bins); }},
  }};
  return read_record(ref, "struct OpenClawRequires", k_fields);
}

Result<OpenClawMeta> read_openclaw_meta(const NodeRef& ref) {
  static constexpr std::array<Field<OpenClawMeta>, 3> k_fields{{
      {"os", false, [](const NodeRef& v, OpenClawMeta& r) { return store(read_text_list(v), &r.os); }},
      {"requires", false, [](const NodeRef& v, OpenClawMeta& r) { return store(read_requires(v), &r.requires_); }},
      {"install", false,
       [](const NodeRef& v, OpenClawMeta& r) {
         return store(read_list<InstallStep>(v, read_install_step), &r.install);
       }},
  }};
  return read_record(ref, "struct OpenClawMeta", k_fields);
}

// `openclaw` may be left out by any null, written or implied; only a mapping
// gives a value.
Result<std::optional<OpenClawMeta>> read_openclaw(const NodeRef& ref) {
  const Node& node = *ref.node;
  if (node.kind == NodeKind::scalar && scalar_kind(node) == ScalarKind::null_value) {
    return std::optional<OpenClawMeta>();
  }
  if (node.kind != NodeKind::mapping) return type_error(ref, "struct OpenClawMeta");
  TALLOWFEN_TRY_ASSIGN(auto meta, read_openclaw_meta(ref));
  return std::optional<OpenClawMeta>(std::move(meta));
}

// The value of `key` in the mapping `node` (the first, when it repeats).
const NodeRef* member(const Node& node, std::string_view key) {
  if (node.kind != NodeKind::mapping) return nullptr;
  for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
    const Node& name = *node.items[i].node;
    if (name.kind == NodeKind::scalar && name.text == key) return &node.items[i + 1];
  }
  return nullptr;
}

// `tallowfen.protocol`, which never fails the manifest (see SkillMetadata).
void read_protocol(const Node& metadata, SkillMetadata& record) {
  const NodeRef* tallowfen = member(metadata, "tallowfen");
  if (tallowfen == nullptr) return;
  if (tallowfen->node->kind != NodeKind::mapping) {
    if (tallowfen->node->kind == NodeKind::scalar && scalar_kind(*tallowfen->node) == ScalarKind::null_value) return;
    record.protocol_error =
        fmt::format("metadata.tallowfen is {}, not a map{}", describe(*tallowfen->node), at(tallowfen->mark));
    return;
  }
  const NodeRef* protocol = member(*tallowfen->node, "protocol");
  if (protocol == nullptr) return;
  if (protocol->node->kind != NodeKind::scalar || scalar_kind(*protocol->node) != ScalarKind::string) {
    record.protocol_error = fmt::format("metadata.tallowfen.protocol is {}, not legacy, modern or auto{}",
                                        describe(*protocol->node), at(protocol->mark));
    return;
  }
  record.protocol = protocol->node->text;
}

Result<SkillMetadata> read_skill_metadata(const NodeRef& ref) {
  static constexpr std::array<Field<SkillMetadata>, 1> k_fields{{
      {"openclaw", false, [](const NodeRef& v, SkillMetadata& r) { return store(read_openclaw(v), &r.openclaw); }},
  }};
  TALLOWFEN_TRY_ASSIGN(auto record, read_record(ref, "struct SkillMetadata", k_fields));
  read_protocol(*ref.node, record);
  return record;
}

Result<SkillMeta> read_skill_meta(const NodeRef& ref) {
  static constexpr std::array<Field<SkillMeta>, 3> k_fields{{
      {"name", true, [](const NodeRef& v, SkillMeta& r) { return store(read_text(v), &r.name); }},
      {"description", false, [](const NodeRef& v, SkillMeta& r) { return store(read_text(v), &r.description); }},
      {"metadata", false, [](const NodeRef& v, SkillMeta& r) { return store(read_skill_metadata(v), &r.metadata); }},
  }};
  // The top level has no key, so an empty value there is not "nothing after
  // a key" but a scalar, and a type error.
  return read_record(ref, "struct SkillMeta", k_fields, false);
}

Result<SkillMeta> parse_front_matter(std::string_view front_matter) {
  // The front matter starts on the second line of SKILL.md, after the dashes.
  TALLOWFEN_TRY_ASSIGN(const auto root, yaml::read_document(yaml::Source{front_matter, 2, "the front matter"}));
  return read_skill_meta(root);
}

}  // namespace

Result<SkillMeta> parse_manifest(std::string_view text) {
  try {
    const auto yaml = cut_front_matter(text);
    if (!yaml) return make_error(std::string(k_no_delimiter));
    auto meta = parse_front_matter(*yaml);
    if (!meta) return make_error(std::string(k_error_prefix) + meta.error());
    return meta;
  } catch (const std::bad_alloc&) {
    return make_error(std::string(k_error_prefix) + "out of memory while reading YAML");
  } catch (const std::exception& e) {
    return make_error(std::string(k_error_prefix) + e.what());
  }
}

}  // namespace tallowfen
