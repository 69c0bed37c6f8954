// The bounded YAML document reader on its own: marks count from the line the
// caller names, aliases share their anchor's node, and the bounds hold.

#include <gtest/gtest.h>

#include <string>

#include "testing/helpers.h"
#include "yaml_document.h"

namespace {

using tallowfen::yaml::NodeKind;
using tallowfen::yaml::read_document;
using tallowfen::yaml::scalar_kind;
using tallowfen::yaml::ScalarKind;
using tallowfen::yaml::Source;
using test_support::repeat;

TEST(YamlDocument, ErrorsNameTheCallersLinesAndText) {
  struct Case {
    const char* description;
    std::string text;
    std::size_t first_line;
    std::string error;
  };
  const Case cases[] = {
      {"syntax error, lines from 1", "a: [1\n", 1,
       "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 4"},
      {"syntax error, lines from 10", "a: [1\n", 10,
       "did not find expected ',' or ']' at line 11 column 1, while parsing a flow sequence at line 10 column 4"},
      {"no document names the text", "# only a comment\n", 1,
       "unexpected end of input: the text holds no YAML document"},
      {"a second document", "a\n---\nb\n", 5, "expected a single YAML document, found a second one at line 6 column 1"},
      {"unknown anchor", "a: *x\n", 3, "unknown anchor `x` at line 3 column 4"},
      {"too deep", repeat("[", 129), 1, "nesting deeper than 128 levels at line 1 column 129"},
      {"aliases that expand too far",
       "a: &a [1,1,1,1,1,1,1,1,1,1]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
       "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\ne: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n",
       1, "aliases expand to more than 100000 nodes at line 5 column 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto read = read_document(Source{c.text, c.first_line});
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(YamlDocument, AliasesShareTheAnchoredNodeAndScalarsKeepTheirText) {
  auto read = read_document(Source{"a: &x {k: '007'}\nb: *x\nc: 007\nd: ~\n", 2, "the front matter"});
  ASSERT_TRUE(read.ok()) << read.error();
  const auto& root = *read->node;
  ASSERT_EQ(root.kind, NodeKind::mapping);
  ASSERT_EQ(root.items.size(), 8u);
  EXPECT_EQ(root.items[1].node, root.items[3].node);
  EXPECT_EQ(root.items[1].mark.line, 2u);
  EXPECT_EQ(root.items[3].mark.line, 3u);
  const auto& quoted = *root.items[1].node->items[1].node;
  EXPECT_EQ(quoted.text, "007");
  EXPECT_EQ(scalar_kind(quoted), ScalarKind::string);
  EXPECT_EQ(root.items[5].node->text, "007");
  EXPECT_EQ(scalar_kind(*root.items[5].node), ScalarKind::integer);
  EXPECT_EQ(scalar_kind(*root.items[7].node), ScalarKind::null_value);
}

}  // namespace
