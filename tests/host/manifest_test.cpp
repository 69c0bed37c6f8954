// SKILL.md in, SkillMeta or one error message out: cutting out the front
// matter, the schema's rules at every level, the reader's own faults and the
// bounds that keep hostile files cheap.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "manifest.h"

namespace {

using namespace std::string_literals;
using tallowfen::InstallStep;
using tallowfen::OpenClawMeta;
using tallowfen::OpenClawRequires;
using tallowfen::parse_manifest;
using tallowfen::SkillMeta;

constexpr std::string_view k_prefix = "YAML parse error: ";
constexpr std::string_view k_no_dashes = "SKILL.md does not start with ---";

// One line per field, lists spelled out, so a mismatch shows which field
// differs and how.
std::string render(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& item : list) out += testing::PrintToString(item) + ",";
  return out + "]";
}

std::string render(const SkillMeta& meta) {
  std::string out = "name=" + testing::PrintToString(meta.name) + "\n";
  out += "description=" + testing::PrintToString(meta.description) + "\n";
  if (!meta.metadata.openclaw) return out + "openclaw=absent\n";
  const OpenClawMeta& claw = *meta.metadata.openclaw;
  out += "os=" + render(claw.os) + "\n";
  out += "bins=" + render(claw.requires_.bins) + "\n";
  for (const InstallStep& step : claw.install) {
    out += "install id=" + testing::PrintToString(step.id) + " kind=" + testing::PrintToString(step.kind) +
           " package=" + testing::PrintToString(step.package) + "\n";
  }
  return out;
}

SkillMeta named(std::string name, std::string description = "") {
  SkillMeta meta;
  meta.name = std::move(name);
  meta.description = std::move(description);
  return meta;
}

using Texts = std::vector<std::string>;
using Steps = std::vector<InstallStep>;

// A manifest named `name` whose openclaw block holds the given lists.
SkillMeta with_openclaw(std::string name, Texts os = {}, Texts bins = {}, Steps install = {}) {
  SkillMeta meta = named(std::move(name));
  meta.metadata.openclaw = OpenClawMeta{std::move(os), OpenClawRequires{std::move(bins)}, std::move(install)};
  return meta;
}

// What the full manifest fixture below must give, written out field by field.
SkillMeta full_manifest() {
  SkillMeta meta = with_openclaw("vexil-cmd", {"win32", "linux"}, {"vexil-cmd", "where"},
                                 {{"main", "binary", "vexil-cmd"}, {"fallback", "npm", "@scope/vexil"}});
  meta.description = "Runs shell commands: cmd /C with a time limit.";
  return meta;
}

// ---------------------------------------------------------------------------
// Manifests that parse
// ---------------------------------------------------------------------------

struct ParseCase {
  std::string description;
  std::string text;
  SkillMeta expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.description; }

std::vector<ParseCase> parse_cases() {
  return {
      {"name only: empty description, openclaw absent", "---\nname: a\n---\n", named("a")},
      {"CR LF line endings give the same record", "---\r\nname: a\r\n---\r\n", named("a")},
      {"opening dashes padded with spaces and a tab", "  ---\t\nname: a\n---\n", named("a")},
      {"opening dashes padded with Unicode white space", "\u00A0---\u3000\nname: a\n---\n", named("a")},
      {"no closing line: the rest of the file is the front matter", "---\nname: a", named("a")},
      {"no closing line, last line ends with LF", "---\nname: a\n", named("a")},
      {"closing line with spaces ends the front matter; later keys have no effect", "---\nname: a\n  ---  \nname: b\n",
       named("a")},
      {"closing line with a CR and no LF at the end of the file", "---\r\nname: a\r\n---\r", named("a")},
      {"the body after the closing line is never read", R"(---
name: a
---
name: [unclosed
---
: : : not yaml {{{
)",
       named("a")},
      {"a line of dashes followed by text stays in the front matter", R"(---
name: a
description: >
  --- x
---
)",
       named("a", "--- x\n")},
      {"description is read", R"(---
name: a
description: Runs commands.
---
)",
       named("a", "Runs commands.")},
      {"an integer name keeps its text", "---\nname: 123\n---\n", named("123")},
      {"a boolean name keeps its text", "---\nname: true\n---\n", named("true")},
      {"a tilde name is the tilde", "---\nname: ~\n---\n", named("~")},
      {"a float name keeps its text as written", "---\nname: 1.50\n---\n", named("1.50")},
      {"a name with nothing after it is empty", "---\nname:\n---\n", named("")},
      {"a quoted name loses its quotes", "---\nname: 'it''s'\n---\n", named("it's")},
      {"a tagged name keeps its text", "---\nname: !!str 42\n---\n", named("42")},
      {"a literal block name keeps its line break", "---\nname: |\n  two\n  lines\n---\n", named("two\nlines\n")},
      {"unknown keys are skipped at every level whatever their values", R"(---
version: [1, {deep: [x]}]
name: a
metadata:
  author: {who: me, ? [complex, key] : v}
  openclaw:
    homepage: https://example.invalid
    install:
      - id: s
        kind: npm
        env: {A: [1, 2]}
    requires:
      bins: [node]
      optional: [x]
---
)",
       with_openclaw("a", {}, {"node"}, {{"s", "npm", ""}})},
      {"an unknown key may repeat", "---\nx: 1\nname: a\nx: 2\n---\n", named("a")},
      {"keys differing in case are unknown", "---\nName: b\nname: a\nNAME: c\n---\n", named("a")},
      {"os with nothing after it is an empty list", R"(---
name: a
metadata:
  openclaw:
    os:
---
)",
       with_openclaw("a")},
      {"os as a flow sequence keeps order", R"(---
name: a
metadata:
  openclaw:
    os: [win32, linux]
---
)",
       with_openclaw("a", {"win32", "linux"})},
      {"list elements keep duplicates and their text as written", R"(---
name: a
metadata:
  openclaw:
    os: [win32, win32, 7, ~, '']
---
)",
       with_openclaw("a", {"win32", "win32", "7", "~", ""})},
      {"openclaw: tilde leaves it absent", "---\nname: a\nmetadata:\n  openclaw: ~\n---\n", named("a")},
      {"openclaw: nothing after it leaves it absent", "---\nname: a\nmetadata:\n  openclaw:\n---\n", named("a")},
      {"openclaw: null leaves it absent", "---\nname: a\nmetadata:\n  openclaw: null\n---\n", named("a")},
      {"openclaw: Null leaves it absent", "---\nname: a\nmetadata:\n  openclaw: Null\n---\n", named("a")},
      {"openclaw: NULL leaves it absent", "---\nname: a\nmetadata:\n  openclaw: NULL\n---\n", named("a")},
      {"openclaw: tagged null leaves it absent", "---\nname: a\nmetadata:\n  openclaw: !!null ''\n---\n", named("a")},
      {"openclaw: empty mapping is present with defaults", "---\nname: a\nmetadata:\n  openclaw: {}\n---\n",
       with_openclaw("a")},
      {"metadata with nothing after it leaves openclaw absent", "---\nname: a\nmetadata:\n---\n", named("a")},
      {"requires with nothing after it gives empty bins", R"(---
name: a
metadata:
  openclaw:
    requires:
    install: []
---
)",
       with_openclaw("a")},
      {"an install step without package gets empty text", R"(---
name: a
metadata:
  openclaw:
    install:
      - id: run
        kind: binary
---
)",
       with_openclaw("a", {}, {}, {{"run", "binary", ""}})},
      {"anchors and aliases: a step and a list reused", R"(---
name: a
shared: &step {id: s, kind: npm, package: pkg}
metadata:
  openclaw:
    os: &platforms [win32]
    requires:
      bins: *platforms
    install:
      - *step
      - *step
---
)",
       with_openclaw("a", {"win32"}, {"win32"}, {{"s", "npm", "pkg"}, {"s", "npm", "pkg"}})},
      {"an alias of a scalar as the name", "---\nx: &n from-anchor\nname: *n\n---\n", named("from-anchor")},
      {"a redefined anchor refers to its latest node", "---\nx: &n one\ny: &n two\nname: *n\n---\n", named("two")},
      {"an explicit document start inside the front matter", "---\n--- # the document\nname: a\n---\n", named("a")},
      {"a full manifest fills every field", R"(---
name: vexil-cmd
description: "Runs shell commands: cmd /C with a time limit."
metadata:
  openclaw:
    os:
      - win32
      - linux
    requires:
      bins:
        - vexil-cmd
        - where
    install:
      - id: main
        kind: binary
        package: vexil-cmd
      - id: fallback
        kind: npm
        package: "@scope/vexil"
---
# vexil-cmd

Prose for people.
)",
       full_manifest()},
  };
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, YieldsRecord) {
  const ParseCase& c = GetParam();
  const auto meta = parse_manifest(c.text);
  ASSERT_TRUE(meta.ok()) << meta.error();
  EXPECT_EQ(render(*meta), render(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Manifests, ParseTest, testing::ValuesIn(parse_cases()));

// ---------------------------------------------------------------------------
// Manifests that fail
// ---------------------------------------------------------------------------

struct RejectCase {
  std::string description;
  std::string text;
  // The whole message when `exact`, else a part that follows the prefix.
  std::string message;
  bool exact = false;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.description; }

RejectCase no_dashes(std::string description, std::string text) {
  return RejectCase{std::move(description), std::move(text), std::string(k_no_dashes), true};
}

std::vector<RejectCase> reject_cases() {
  return {
      no_dashes("empty text", ""),
      no_dashes("four dashes", "----\nname: a\n---\n"),
      no_dashes("dashes followed by a word", "--- x\nname: a\n---\n"),
      no_dashes("blank first line before the dashes", "\n---\nname: a\n---\n"),
      no_dashes("byte-order mark before the dashes", "\xEF\xBB\xBF---\nname: a\n---\n"),
      no_dashes("no front matter at all", "name: a\n"),
      no_dashes("invalid UTF-8 on the first line", "---\xFF\nname: a\n---\n"),

      {"name twice", "---\nname: a\nname: b\n---\n", "duplicate field `name`"},
      {"a nested key twice", "---\nname: a\nmetadata:\n  openclaw:\n    requires: {bins: [], bins: []}\n---\n",
       "duplicate field `bins`"},
      {"an install key twice", "---\nname: a\nmetadata:\n  openclaw:\n    install: [{id: a, kind: b, id: c}]\n---\n",
       "duplicate field `id`"},
      {"only a description", "---\ndescription: d\n---\n", "missing field `name`"},
      {"an install step without kind",
       "---\nname: a\nmetadata:\n  openclaw:\n    install:\n      - id: x\n        package: p\n---\n",
       "missing field `kind`"},
      {"an install step without id and kind reports id",
       "---\nname: a\nmetadata:\n  openclaw:\n    install:\n      - package: p\n---\n", "missing field `id`"},
      {"an empty install step", "---\nname: a\nmetadata:\n  openclaw:\n    install:\n      - {}\n---\n",
       "missing field `id`"},
      {"an install element with nothing in it", "---\nname: a\nmetadata:\n  openclaw:\n    install:\n      -\n---\n",
       "missing field `id`"},

      {"os as a single word", "---\nname: a\nmetadata:\n  openclaw:\n    os: win32\n---\n",
       "invalid type: string \"win32\", expected a sequence"},
      {"os as quoted empty text", "---\nname: a\nmetadata:\n  openclaw:\n    os: \"\"\n---\n",
       "invalid type: string \"\", expected a sequence"},
      {"os as a tilde", "---\nname: a\nmetadata:\n  openclaw:\n    os: ~\n---\n",
       "invalid type: unit value, expected a sequence"},
      {"bins as a mapping", "---\nname: a\nmetadata:\n  openclaw:\n    requires:\n      bins: {a: b}\n---\n",
       "invalid type: a map, expected a sequence"},
      {"install as an integer", "---\nname: a\nmetadata:\n  openclaw:\n    install: 42\n---\n",
       "invalid type: integer `42`, expected a sequence"},
      {"a list element that is a sequence", "---\nname: a\nmetadata:\n  openclaw:\n    os: [[win32]]\n---\n",
       "invalid type: a sequence, expected a string"},
      {"name as a sequence", "---\nname: [a]\n---\n", "invalid type: a sequence, expected a string"},
      {"name as a mapping", "---\nname: {a: b}\n---\n", "invalid type: a map, expected a string"},
      {"package as a sequence",
       "---\nname: a\nmetadata:\n  openclaw:\n    install: [{id: a, kind: b, package: [p]}]\n---\n",
       "invalid type: a sequence, expected a string"},
      {"requires as an explicit null tag with no text",
       "---\nname: a\nmetadata:\n  openclaw:\n    requires: !!null\n---\n",
       "invalid type: unit value, expected struct OpenClawRequires"},
      {"os as an explicit text tag with no text", "---\nname: a\nmetadata:\n  openclaw:\n    os: !!str\n---\n",
       "invalid type: string \"\", expected a sequence"},
      {"metadata as a tilde", "---\nname: a\nmetadata: ~\n---\n",
       "invalid type: unit value, expected struct SkillMetadata"},
      {"metadata as a sequence", "---\nname: a\nmetadata: [x]\n---\n",
       "invalid type: a sequence, expected struct SkillMetadata"},
      {"requires as quoted empty text", "---\nname: a\nmetadata:\n  openclaw:\n    requires: ''\n---\n",
       "invalid type: string \"\", expected struct OpenClawRequires"},
      {"requires as a boolean", "---\nname: a\nmetadata:\n  openclaw:\n    requires: true\n---\n",
       "invalid type: boolean `true`, expected struct OpenClawRequires"},
      {"openclaw as quoted null text", "---\nname: a\nmetadata:\n  openclaw: \"null\"\n---\n",
       "invalid type: string \"null\", expected struct OpenClawMeta"},
      {"openclaw as a sequence", "---\nname: a\nmetadata:\n  openclaw: []\n---\n",
       "invalid type: a sequence, expected struct OpenClawMeta"},
      {"openclaw as a float", "---\nname: a\nmetadata:\n  openclaw: 1.5e3\n---\n",
       "invalid type: floating point `1.5e3`, expected struct OpenClawMeta"},
      {"an install element that is a word", "---\nname: a\nmetadata:\n  openclaw:\n    install: [npm]\n---\n",
       "invalid type: string \"npm\", expected struct InstallStep"},
      {"top level is a scalar", "---\njust text\n---\n",
       "invalid type: string \"just text\", expected struct SkillMeta"},
      {"top level is a sequence", "---\n- name: a\n---\n", "invalid type: a sequence, expected struct SkillMeta"},
      {"top level is an empty scalar", "---\n--- # nothing follows\n---\n",
       "invalid type: unit value, expected struct SkillMeta"},
      {"a key that is a sequence", "---\nname: a\n? [k]\n: v\n---\n",
       "invalid type: a sequence, expected field identifier"},
      {"a key that is a mapping inside openclaw", "---\nname: a\nmetadata:\n  openclaw:\n    ? {k: v}\n    : v\n---\n",
       "invalid type: a map, expected field identifier"},

      {"type errors name the line in SKILL.md and the column",
       "---\nname: a\nmetadata:\n  openclaw:\n    os: win32\n---\n",
       "YAML parse error: invalid type: string \"win32\", expected a sequence at line 5 column 9", true},
      {"missing fields name the mapping's position", "---\nx: 1\ndescription: d\n---\n",
       "YAML parse error: missing field `name` at line 2 column 1", true},

      {"empty front matter holds no document", "---\n---\n", "no YAML document"},
      {"comments and blank lines hold no document", "---\n# only a comment\n\n---\n", "no YAML document"},
      {"two documents", "---\nname: a\n--- # second\nname: b\n---\n", "found a second one at line 3 column 1"},
      {"a syntax error carries the reader's problem and position", "---\nname: [a, b\n---\n",
       "did not find expected ',' or ']'"},
      {"a tab used for indentation", "---\nname: a\nmetadata:\n\topenclaw: {}\n---\n",
       "found character that cannot start any token"},
      {"invalid UTF-8 inside the front matter", "---\nname: a\xFF\n---\n", "invalid leading UTF-8 octet #FF at line 2"},
      {"a NUL byte inside the front matter", "---\nname: a\0b\n---\n"s, "control characters are not allowed"},
      {"an alias to an anchor that does not exist", "---\nname: *nowhere\n---\n", "unknown anchor `nowhere`"},
      {"an alias inside its own anchored node", "---\nname: a\nx: &loop [*loop]\n---\n", "unknown anchor `loop`"},
  };
}

class RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, FailsWithMessage) {
  const RejectCase& c = GetParam();
  const auto meta = parse_manifest(c.text);
  ASSERT_FALSE(meta.ok()) << render(*meta);
  if (c.exact) {
    EXPECT_EQ(meta.error(), c.message);
  } else {
    EXPECT_TRUE(meta.error().starts_with(k_prefix)) << meta.error();
    EXPECT_NE(meta.error().find(c.message), std::string::npos) << meta.error();
  }
}

INSTANTIATE_TEST_SUITE_P(Manifests, RejectTest, testing::ValuesIn(reject_cases()));

// ---------------------------------------------------------------------------
// Bounds: nesting and alias expansion
// ---------------------------------------------------------------------------

// A top-level `nest` key whose value is `levels` nested flow sequences.
std::string nested_manifest(std::size_t levels) {
  return "---\nname: a\nnest: " + std::string(levels, '[') + std::string(levels, ']') + "\n---\n";
}

struct BoundCase {
  std::string description;
  std::string text;
  // Empty when the manifest must parse.
  std::string message;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.description; }

std::vector<BoundCase> bound_cases() {
  // Each level repeats the one before ten times: nine levels stand for a
  // billion nodes.
  std::string laughs = "---\nname: a\nl0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += prev + (j < 9 ? ", " : "]\n");
  }
  laughs += "---\n";

  // One 1 MiB scalar repeated by aliases stands for 20 MiB of text.
  std::string big_text = "---\nname: a\nbig: &big " + std::string(1024 * 1024, 'x') + "\nmetadata:\n  openclaw:\n";
  big_text += "    os: [";
  for (int j = 0; j < 20; ++j) big_text += j == 0 ? "*big" : ", *big";
  big_text += "]\n---\n";

  // A sequence 64 levels deep placed `around` levels deep through an alias,
  // below the top mapping: 1 + around + 64 levels in all.
  const auto deep_alias = [](std::size_t around) {
    return "---\nname: a\nd: &d " + std::string(64, '[') + std::string(64, ']') + "\ne: " + std::string(around, '[') +
           "*d" + std::string(around, ']') + "\n---\n";
  };

  return {
      {"128 nested levels, the top mapping included, are accepted", nested_manifest(127), ""},
      {"129 nested levels are rejected", nested_manifest(128), "nesting deeper than 128 levels"},
      {"ten thousand open brackets are rejected", "---\nname: a\nx: " + std::string(10000, '[') + "\n---\n",
       "nesting deeper than 128 levels"},
      {"128 levels reached through an alias are accepted", deep_alias(63), ""},
      {"129 levels reached through an alias are rejected", deep_alias(64), "nesting deeper than 128 levels"},
      {"nested aliases that would expand to a billion nodes", laughs, "aliases expand to more than 100000 nodes"},
      {"a large scalar repeated by aliases", big_text, "aliases expand to more than 16777216 bytes of text"},
  };
}

class BoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(BoundTest, StaysWithinLimits) {
  const BoundCase& c = GetParam();
  const auto meta = parse_manifest(c.text);
  if (c.message.empty()) {
    ASSERT_TRUE(meta.ok()) << meta.error();
    EXPECT_EQ(meta->name, "a");
    return;
  }
  ASSERT_FALSE(meta.ok());
  EXPECT_TRUE(meta.error().starts_with(k_prefix)) << meta.error();
  EXPECT_NE(meta.error().find(c.message), std::string::npos) << meta.error();
}

INSTANTIATE_TEST_SUITE_P(Manifests, BoundTest, testing::ValuesIn(bound_cases()));

// Aliases below the limits are followed in full: 1110 nodes stand behind the
// aliases here, and the list field reads through one of them.
TEST(ManifestAliases, ExpansionBelowLimitsIsFollowed) {
  const auto meta = parse_manifest(R"(---
l0: &l0 [win32, win32, win32, win32, win32, win32, win32, win32, win32, win32]
l1: &l1 [*l0, *l0, *l0, *l0, *l0, *l0, *l0, *l0, *l0, *l0]
l2: [*l1, *l1, *l1, *l1, *l1, *l1, *l1, *l1, *l1, *l1]
name: a
metadata:
  openclaw:
    os: *l0
---
)");
  ASSERT_TRUE(meta.ok()) << meta.error();
  EXPECT_EQ(render(*meta), render(with_openclaw("a", Texts(10, "win32"))));
}

}  // namespace
