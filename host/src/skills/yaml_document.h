#pragma once
// A bounded reader of one YAML document into a tree of nodes. Anchors and
// aliases become shared nodes, never copies; nesting depth and what aliases
// expand to are bounded, so a small text cannot turn into unbounded work.
// Scalars keep their text as written. The reader knows nothing of what the
// document means: callers apply their own schema to the tree.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tallowfen/result.h"

namespace tallowfen::yaml {

// Deepest nesting of sequences and mappings, aliases included; keeps every
// recursive walk over the tree (its destruction too) far from the stack's end.
inline constexpr std::size_t k_max_depth = 128;
// How many nodes all aliases together may stand for; a few lines of nested
// aliases could otherwise expand into billions of nodes.
inline constexpr std::uint64_t k_max_alias_nodes = 100000;
// How many bytes of scalar text all aliases together may stand for; a large
// scalar repeated by aliases could otherwise fill memory when copied out.
inline constexpr std::uint64_t k_max_alias_bytes = std::uint64_t{16} * 1024 * 1024;

// A position that an author can find: lines and columns count from 1, and
// lines are those of the file the document was cut from.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

// " at line L column C", the tail of every message that points into the text.
std::string at(Mark mark);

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

// The YAML text to read and where it stands in its file.
struct Source {
  std::string_view text;
  // The line number, in the enclosing file, of the text's first line; every
  // mark counts from it.
  std::size_t first_line = 1;
  // How messages name the text as a whole.
  std::string_view name = "the text";
};

// Reads the source (UTF-8) as a stream that must hold exactly one document
// and yields the document's top-level node. Errors carry libyaml's
// description or one of the bounds above, with a mark.
Result<NodeRef> read_document(const Source& source);

// What a scalar means by its tag or, untagged and plain, by its text (the
// YAML core schema). Any other tag, "!!str" and the non-specific "!" among
// them, marks text.
enum class ScalarKind { null_value, boolean, integer, floating, string };
ScalarKind scalar_kind(const Node& node);

}  // namespace tallowfen::yaml
