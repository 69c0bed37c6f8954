#include "yaml_document.h"

#include <yaml.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace tallowfen::yaml {
namespace {

constexpr std::string_view k_tag_null = "tag:yaml.org,2002:null";
constexpr std::string_view k_tag_bool = "tag:yaml.org,2002:bool";
constexpr std::string_view k_tag_int = "tag:yaml.org,2002:int";
constexpr std::string_view k_tag_float = "tag:yaml.org,2002:float";

// libyaml counts lines and columns from 0, within the text it was given.
Mark to_mark(const yaml_mark_t& mark, std::size_t first_line) { return Mark{mark.line + first_line, mark.column + 1}; }

std::string_view view_of(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

std::string nesting_error(Mark mark) { return fmt::format("nesting deeper than {} levels{}", k_max_depth, at(mark)); }

// Turns the parser's events into a tree of nodes, resolving aliases as
// shared nodes and charging each alias for what it would expand to.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t first_line) : m_first_line(first_line) {}

  // Takes one event that belongs inside the document.
  Result<void> add(const yaml_event_t& event) {
    const Mark mark = to_mark(event.start_mark, m_first_line);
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

  std::size_t m_first_line;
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
// from the text (the column counts bytes).
Mark mark_at_offset(std::string_view yaml, std::size_t first_line, std::size_t offset) {
  offset = std::min(offset, yaml.size());
  const std::string_view before = yaml.substr(0, offset);
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return Mark{lines + first_line, offset - line_start + 1};
}

// libyaml's own description of why it stopped.
std::string describe_parser_error(const yaml_parser_t& parser, const Source& source) {
  if (parser.error == YAML_MEMORY_ERROR) return "out of memory while reading YAML";
  const std::string_view problem = parser.problem == nullptr ? "unknown YAML syntax error" : parser.problem;
  if (parser.error == YAML_READER_ERROR) {
    const std::string value = parser.problem_value == -1 ? std::string() : fmt::format(" #{:X}", parser.problem_value);
    return fmt::format("{}{}{}", problem, value,
                       at(mark_at_offset(source.text, source.first_line, parser.problem_offset)));
  }
  std::string message = fmt::format("{}{}", problem, at(to_mark(parser.problem_mark, source.first_line)));
  if (parser.context != nullptr) {
    message += fmt::format(", {}{}", parser.context, at(to_mark(parser.context_mark, source.first_line)));
  }
  return message;
}

}  // namespace

Result<NodeRef> read_document(const Source& source) {
  YamlParser parser;
  if (!parser.ready()) return make_error("out of memory while reading YAML");
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(source.text.data()),
                               source.text.size());
  // The caller has checked the text as UTF-8; no byte-order guessing.
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
  TreeBuilder builder(source.first_line);
  bool seen_document = false;
  for (;;) {
    YamlEvent event;
    if (yaml_parser_parse(parser.get(), event.get()) == 0) {
      return make_error(describe_parser_error(*parser.get(), source));
    }
    switch ((*event).type) {
      case YAML_DOCUMENT_START_EVENT:
        if (seen_document) {
          return make_error(fmt::format("expected a single YAML document, found a second one{}",
                                        at(to_mark((*event).start_mark, source.first_line))));
        }
        seen_document = true;
        break;
      case YAML_STREAM_END_EVENT: {
        const auto root = builder.root();
        if (!root) return make_error(fmt::format("unexpected end of input: {} holds no YAML document", source.name));
        return *root;
      }
      default: {
        TALLOWFEN_TRY(builder.add(*event));
        break;
      }
    }
  }
}

namespace {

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
  return text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE";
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

}  // namespace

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

std::string at(Mark mark) { return fmt::format(" at line {} column {}", mark.line, mark.column); }

}  // namespace tallowfen::yaml
