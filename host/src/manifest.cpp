#include "manifest.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tallowfen/utf8.h"

namespace tallowfen {
namespace {

// ---------------------------------------------------------------------------
// Limits and fixed texts
// ---------------------------------------------------------------------------

constexpr std::string_view k_delimiter = "---";
constexpr std::string_view k_no_delimiter = "SKILL.md does not start with ---";
constexpr std::string_view k_error_prefix = "YAML parse error: ";

// Deepest nesting of sequences and mappings, aliases included; keeps every
// recursive walk over the tree (its destruction too) far from the stack's end.
constexpr std::size_t k_max_depth = 128;
// How many nodes all aliases together may stand for; a few lines of nested
// aliases could otherwise expand into billions of nodes.
constexpr std::uint64_t k_max_alias_nodes = 100000;
// How many bytes of scalar text all aliases together may stand for; a large
// scalar repeated by aliases could otherwise fill memory when copied out.
constexpr std::uint64_t k_max_alias_bytes = std::uint64_t{16} * 1024 * 1024;

constexpr std::string_view k_tag_null = "tag:yaml.org,2002:null";
constexpr std::string_view k_tag_bool = "tag:yaml.org,2002:bool";
constexpr std::string_view k_tag_int = "tag:yaml.org,2002:int";
constexpr std::string_view k_tag_float = "tag:yaml.org,2002:float";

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
// The node tree
// ---------------------------------------------------------------------------

// A position that a skill author can find: lines and columns count from 1,
// and lines are those of SKILL.md, whose first line holds the opening dashes.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

Mark to_mark(const yaml_mark_t& mark) { return Mark{mark.line + 2, mark.column + 1}; }

std::string at(Mark mark) { return fmt::format(" at line {} column {}", mark.line, mark.column); }

enum class NodeKind { scalar, sequence, mapping };

// What an alias-free copy of a node would hold, so that aliases can be
// charged for the work they would cause.
struct Expansion {
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
};

struct Node;
// Nodes are shared, never copied: an alias points at its anchor's node.
using NodePtr = std::shared_ptr<const Node>;

// One place in the text where a node is used; an alias shares the anchored
// node but keeps its own position for messages.
struct NodeRef {
  NodePtr node;
  Mark mark;
};

struct Node {
  NodeKind kind = NodeKind::scalar;
  // Scalar text as written, after YAML's quoting and folding rules.
  std::string text;
  // The resolved tag, empty when none was written.
  std::string tag;
  // A plain (unquoted, non-block) scalar; only those can mean null, numbers
  // or booleans without a tag.
  bool plain = false;
  // Sequence elements, or mapping keys and values alternating.
  std::vector<NodeRef> items;
  // Nesting levels of collections in and below this node (0 for a scalar).
  std::size_t height = 0;
  Expansion expansion;
};

std::string_view view_of(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

std::string nesting_error(Mark mark) {
  return fmt::format("nesting deeper than {} levels{}", k_max_depth, at(mark));
}

// Turns the parser's events into a tree of nodes, resolving aliases as
// shared nodes and charging each alias for what it would expand to.
class TreeBuilder {
 public:
  // Takes one event that belongs inside the document.
  Result<void> add(const yaml_event_t& event) {
    const Mark mark = to_mark(event.start_mark);
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        return add_scalar(event, mark);
      case YAML_SEQUENCE_START_EVENT:
        return open(NodeKind::sequence, view_of(event.data.sequence_start.anchor), mark);
      case YAML_MAPPING_START_EVENT:
        return open(NodeKind::mapping, view_of(event.data.mapping_start.anchor), mark);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
      case YAML_ALIAS_EVENT:
        return add_alias(view_of(event.data.alias.anchor), mark);
      default:
        return {};
    }
  }

  // The document's top-level node, once its last event has been added.
  std::optional<NodeRef> root() const { return m_root; }

 private:
  // A collection whose end event has not come yet.
  struct OpenNode {
    std::shared_ptr<Node> node;
    Mark mark;
    std::string anchor;
  };

  Result<void> add_scalar(const yaml_event_t& event, Mark mark) {
    const auto& data = event.data.scalar;
    auto node = std::make_shared<Node>();
    node->text.assign(reinterpret_cast<const char*>(data.value), data.length);
    node->tag = std::string(view_of(data.tag));
    node->plain = data.style == YAML_PLAIN_SCALAR_STYLE;
    node->expansion = Expansion{1, data.length};
    finish(node, view_of(data.anchor), mark);
    return {};
  }

  Result<void> open(NodeKind kind, std::string_view anchor, Mark mark) {
    if (m_open.size() + 1 > k_max_depth) return make_error(nesting_error(mark));
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->height = 1;
    node->expansion = Expansion{1, 0};
    m_open.push_back(OpenNode{std::move(node), mark, std::string(anchor)});
    return {};
  }

  Result<void> close() {
    if (m_open.empty()) return {};
    OpenNode done = std::move(m_open.back());
    m_open.pop_back();
    finish(std::move(done.node), done.anchor, done.mark);
    return {};
  }

  Result<void> add_alias(std::string_view anchor, Mark mark) {
    const auto found = m_anchors.find(std::string(anchor));
    // An anchor counts only once its node is complete, so an alias inside
    // its own anchored node is unknown and the tree can hold no cycle.
    if (found == m_anchors.end()) return make_error(fmt::format("unknown anchor `{}`{}", anchor, at(mark)));
    const NodePtr& target = found->second;
    if (m_open.size() + target->height > k_max_depth) return make_error(nesting_error(mark));
    m_alias_total.nodes += target->expansion.nodes;
    m_alias_total.bytes += target->expansion.bytes;
    if (m_alias_total.nodes > k_max_alias_nodes) {
      return make_error(fmt::format("aliases expand to more than {} nodes{}", k_max_alias_nodes, at(mark)));
    }
    if (m_alias_total.bytes > k_max_alias_bytes) {
      return make_error(fmt::format("aliases expand to more than {} bytes of text{}", k_max_alias_bytes, at(mark)));
    }
    attach(NodeRef{target, mark});
    return {};
  }

  // Records a complete node under its anchor, if any, and hangs it into its
  // parent.
  void finish(NodePtr node, std::string_view anchor, Mark mark) {
    if (!anchor.empty()) m_anchors[std::string(anchor)] = node;
    attach(NodeRef{std::move(node), mark});
  }

  void attach(NodeRef ref) {
    if (m_open.empty()) {
      m_root = std::move(ref);
      return;
    }
    Node& parent = *m_open.back().node;
    parent.height = std::max(parent.height, ref.node->height + 1);
    // Bounded by the alias limits plus the size of the text, so no overflow.
    parent.expansion.nodes += ref.node->expansion.nodes;
    parent.expansion.bytes += ref.node->expansion.bytes;
    parent.items.push_back(std::move(ref));
  }

  std::vector<OpenNode> m_open;
  std::unordered_map<std::string, NodePtr> m_anchors;
  std::optional<NodeRef> m_root;
  Expansion m_alias_total;
};

// ---------------------------------------------------------------------------
// Reading the YAML stream with libyaml's event parser
// ---------------------------------------------------------------------------

// Owns one libyaml parser. The parser reads its input in place, so the input
// must outlive it.
class YamlParser {
 public:
  YamlParser() : m_ready(yaml_parser_initialize(&m_parser) != 0) {}
  ~YamlParser() {
    if (m_ready) yaml_parser_delete(&m_parser);
  }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  bool ready() const { return m_ready; }
  yaml_parser_t* get() { return &m_parser; }

 private:
  yaml_parser_t m_parser{};
  bool m_ready;
};

// Owns the buffers of one event.
class YamlEvent {
 public:
  YamlEvent() = default;
  ~YamlEvent() { yaml_event_delete(&m_event); }
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;

  yaml_event_t* get() { return &m_event; }
  const yaml_event_t& operator*() const { return m_event; }

 private:
  yaml_event_t m_event{};
};

// Reader errors carry a byte offset only; the line and column are worked out
// from the front matter text (the column counts bytes).
Mark mark_at_offset(std::string_view yaml, std::size_t offset) {
  offset = std::min(offset, yaml.size());
  const std::string_view before = yaml.substr(0, offset);
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return Mark{lines + 2, offset - line_start + 1};
}

// libyaml's own description of why it stopped.
std::string describe_parser_error(const yaml_parser_t& parser, std::string_view yaml) {
  if (parser.error == YAML_MEMORY_ERROR) return "out of memory while reading YAML";
  const std::string_view problem = parser.problem == nullptr ? "unknown YAML syntax error" : parser.problem;
  if (parser.error == YAML_READER_ERROR) {
    const std::string value =
        parser.problem_value == -1 ? std::string() : fmt::format(" #{:X}", parser.problem_value);
    return fmt::format("{}{}{}", problem, value, at(mark_at_offset(yaml, parser.problem_offset)));
  }
  std::string message = fmt::format("{}{}", problem, at(to_mark(parser.problem_mark)));
  if (parser.context != nullptr) {
    message += fmt::format(", {}{}", parser.context, at(to_mark(parser.context_mark)));
  }
  return message;
}

// Reads `yaml` as a stream that must hold exactly one document and yields the
// document's top-level node.
Result<NodeRef> read_document(const std::string& yaml) {
  YamlParser parser;
  if (!parser.ready()) return make_error("out of memory while reading YAML");
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  // The caller has decoded the file as UTF-8; no byte-order guessing.
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
  TreeBuilder builder;
  bool seen_document = false;
  for (;;) {
    YamlEvent event;
    if (yaml_parser_parse(parser.get(), event.get()) == 0) {
      return make_error(describe_parser_error(*parser.get(), yaml));
    }
    switch ((*event).type) {
      case YAML_DOCUMENT_START_EVENT:
        if (seen_document) {
          return make_error(fmt::format("expected a single YAML document, found a second one{}",
                                        at(to_mark((*event).start_mark))));
        }
        seen_document = true;
        break;
      case YAML_STREAM_END_EVENT: {
        const auto root = builder.root();
        if (!root) return make_error("unexpected end of input: the front matter holds no YAML document");
        return *root;
      }
      default: {
        auto added = builder.add(*event);
        if (!added) return std::move(added).take_error();
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Describing values for type errors
// ---------------------------------------------------------------------------

enum class ScalarKind { null_value, boolean, integer, floating, string };

bool all_digits(std::string_view text, bool (*is_digit)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

bool is_decimal(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view without_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return text;
}

std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && is_decimal(text[i])) ++i;
  return i - from;
}

bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_bool_text(std::string_view text) {
  return text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
         text == "FALSE";
}

bool is_int_text(std::string_view text) {
  if (text.starts_with("0o")) return all_digits(text.substr(2), is_octal);
  if (text.starts_with("0x")) return all_digits(text.substr(2), is_hex);
  return all_digits(without_sign(text), is_decimal);
}

bool is_float_text(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  const std::string_view body = without_sign(text);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  std::size_t i = count_digits(body, 0);
  std::size_t digits = i;
  if (i < body.size() && body[i] == '.') {
    const std::size_t fraction = count_digits(body, i + 1);
    digits += fraction;
    i += 1 + fraction;
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    const std::string_view exponent = without_sign(body.substr(i + 1));
    return all_digits(exponent, is_decimal);
  }
  return i == body.size();
}

// What a scalar means by its tag or, untagged and plain, by its text (the
// YAML core schema); used only to describe it. Any other tag, "!!str" and the
// non-specific "!" among them, marks text.
ScalarKind scalar_kind(const Node& node) {
  if (node.tag == k_tag_null) return ScalarKind::null_value;
  if (node.tag == k_tag_bool) return ScalarKind::boolean;
  if (node.tag == k_tag_int) return ScalarKind::integer;
  if (node.tag == k_tag_float) return ScalarKind::floating;
  if (!node.tag.empty() || !node.plain) return ScalarKind::string;
  if (is_null_text(node.text)) return ScalarKind::null_value;
  if (is_bool_text(node.text)) return ScalarKind::boolean;
  if (is_int_text(node.text)) return ScalarKind::integer;
  if (is_float_text(node.text)) return ScalarKind::floating;
  return ScalarKind::string;
}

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
    auto value = read_element(item);
    if (!value) return std::move(value).take_error();
    values.push_back(std::move(*value));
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
  if (!read) return std::move(read).take_error();
  *target = std::move(*read);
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
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const Field<Record>& f) { return f.key == key.node->text; });
    if (field == fields.end()) continue;
    const auto index = static_cast<std::size_t>(field - fields.begin());
    if (seen[index]) return make_error(fmt::format("duplicate field `{}`{}", field->key, at(key.mark)));
    seen[index] = true;
    auto stored = field->read(node.items[i + 1], record);
    if (!stored) return std::move(stored).take_error();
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
       [](const NodeRef& v, OpenClawMeta& r) { return store(read_list<InstallStep>(v, read_install_step), &r.install); }},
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
  auto meta = read_openclaw_meta(ref);
  if (!meta) return std::move(meta).take_error();
  return std::optional<OpenClawMeta>(std::move(*meta));
}

Result<SkillMetadata> read_skill_metadata(const NodeRef& ref) {
  static constexpr std::array<Field<SkillMetadata>, 1> k_fields{{
      {"openclaw", false, [](const NodeRef& v, SkillMetadata& r) { return store(read_openclaw(v), &r.openclaw); }},
  }};
  return read_record(ref, "struct SkillMetadata", k_fields);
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

Result<SkillMeta> parse_front_matter(const std::string& yaml) {
  auto root = read_document(yaml);
  if (!root) return std::move(root).take_error();
  return read_skill_meta(*root);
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
