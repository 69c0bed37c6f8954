// The skill registry on temporary skills folders: scanning, loading,
// dependency records, the server start-up, reloads and tool lookup.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "dep_checker.h"
#include "fake_skill.h"
#include "log_capture.h"
#include "platform/file.h"
#include "platform/os.h"
#include "skill_registry.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tallowfen::Json;
using tallowfen::Result;
using tallowfen::SkillRegistry;
using test_support::make_binary_skill;
using test_support::manifest;
using test_support::TempDir;
using test_support::tools_named;
using test_support::write_file;
using test_support::write_server_program;

namespace {

// Decides which programs exist; a name in `broken` makes the lookup fail.
class FakeFinder final : public tallowfen::ProgramFinder {
 public:
  std::set<std::string> present;
  std::set<std::string> broken;
  std::vector<std::string> asked;
  Result<tallowfen::ProgramLookup> find(const std::string& name) override {
    asked.push_back(name);
    if (broken.contains(name)) return tallowfen::make_error("lookup exploded");
    return present.contains(name) ? tallowfen::ProgramLookup::found : tallowfen::ProgramLookup::not_found;
  }
};

struct Fixture {
  TempDir temp;
  fs::path skills = temp.path() / "skills";
  fs::path host_dir = temp.path() / "hostdir";
  std::shared_ptr<FakeFinder> finder = std::make_shared<FakeFinder>();

  Fixture() {
    fs::create_directories(skills);
    fs::create_directories(host_dir);
  }

  SkillRegistry registry(std::vector<fs::path> dirs = {}) {
    if (dirs.empty()) dirs.push_back(skills);
    tallowfen::RegistryOptions options;
    options.request_timeout = 5s;
    options.finder = finder;
    options.host_dir = host_dir;
    return SkillRegistry(std::move(dirs), std::move(options));
  }
};

std::vector<std::string> names_of(const std::vector<Json>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.at("name").get<std::string>());
  return names;
}

std::set<std::string> skill_names(const SkillRegistry& registry) {
  std::set<std::string> names;
  for (const auto& [name, skill] : registry.skills()) names.insert(name);
  return names;
}

// A failure record as a value that tests compare whole.
struct FailureRecord {
  std::string skill;
  std::string reason;
  std::vector<std::string> missing;
  auto operator<=>(const FailureRecord&) const = default;
};

std::vector<FailureRecord> records_of(const SkillRegistry& registry) {
  std::vector<FailureRecord> records;
  for (const auto& f : registry.failures()) records.push_back({f.skill, f.reason, f.missing});
  return records;
}

void PrintTo(const FailureRecord& r, std::ostream* os) {
  *os << "{" << r.skill << ", " << r.reason << ", " << testing::PrintToString(r.missing) << "}";
}

}  // namespace

TEST(SkillRegistryScan, EachOutcomeEndsWhereItBelongs) {
  Fixture f;
  make_binary_skill(f.skills, "alpha", "alpha", tools_named({"alpha_tool", "shared"}));
  make_binary_skill(f.skills, "beta", "beta", tools_named({"beta_tool"}), "normal", "    os: [plan9, darwin]\n");
  write_file(
      f.skills / "gamma" / "SKILL.md",
      manifest("gamma", "npm", "gamma-server", "    requires:\n      bins: [a, missing1, b, missing2, missing1]\n"));
  f.finder->present = {"a", "b"};
  write_file(f.skills / "delta" / "SKILL.md", "---\nname: delta\n---\n");
  write_file(f.skills / "eps" / "SKILL.md", "---\nname: eps\nmetadata:\n  openclaw:\n    install: []\n---\n");
  make_binary_skill(f.skills, "zeta", "zeta", tools_named({"zeta_tool", "shared"}), "normal",
                    "    requires:\n      bins: [never-checked]\n");
  write_file(f.skills / "eta" / "SKILL.md", manifest("eta", "binary", "nope"));
  make_binary_skill(f.skills, "theta", "theta", tools_named({"x"}), "init_error");
  make_binary_skill(f.skills, "kappa", "kappa", tools_named({"k"}), "normal", "    os: []\n");
  write_file(f.skills / "iota" / "README.md", "no manifest here\n");
  write_file(f.skills / "notes.txt", "a plain file\n");
  write_file(f.skills / "broken" / "SKILL.md", "no dashes\n");
  write_file(f.skills / "bad_utf8" / "SKILL.md", "---\nname: \xff\n---\n");

  auto registry = f.registry();
  registry.scan_skills();

  EXPECT_EQ(skill_names(registry), (std::set<std::string>{"alpha", "kappa", "zeta"}));
  // Skills in name order, each skill's tools in the server's order.
  EXPECT_EQ(names_of(registry.all_tools()),
            (std::vector<std::string>{"alpha_tool", "shared", "k", "zeta_tool", "shared"}));

  // The scan follows the listing order of the folder, which is not fixed.
  auto records = records_of(registry);
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<FailureRecord>{{"gamma", "missing_deps", {"missing1", "missing2", "missing1"}},
                                                 {"theta", "start_failed", {}}}));
  // Only the npm skill's programs were looked up, each once, in order.
  EXPECT_EQ(f.finder->asked, (std::vector<std::string>{"a", "missing1", "b", "missing2", "missing1"}));
}

// What a scan over several skills directories leaves in the registry.
TEST(SkillRegistryScan, SeveralDirectories) {
  struct Case {
    const char* description;
    // Fills the temporary root; the directories below are relative to it.
    std::function<void(const fs::path& root)> fill;
    std::vector<std::string> dirs;
    std::set<std::string> skills;
    std::vector<std::string> tools;  // skills by name, each skill's tools in order
    std::vector<FailureRecord> failures;
  };
  const Case cases[] = {
      {"directories in order, one of them twice, one missing and one a file",
       [](const fs::path& root) {
         make_binary_skill(root / "first", "same", "same", tools_named({"from_first"}));
         make_binary_skill(root / "second", "same", "same", tools_named({"from_second"}));
         write_file(root / "second" / "needy" / "SKILL.md",
                    manifest("needy", "uvx", "p", "    requires:\n      bins: [gone]\n"));
       },
       {"first", "second", "second", "missing", "first/same/SKILL.md"},
       {"same"},
       {"from_first"},
       // The second pass over the same directory records the missing programs again.
       {{"needy", "missing_deps", {"gone"}}, {"needy", "missing_deps", {"gone"}}}},
      {"an earlier folder that was not registered under its own name lets the later one load",
       [](const fs::path& root) {
         write_file(root / "first" / "tool" / "SKILL.md",
                    manifest("tool", "npm", "p", "    requires:\n      bins: [gone]\n"));
         make_binary_skill(root / "second", "tool", "tool", tools_named({"later"}));
         // Registered under another name than its folder: does not hide the later one.
         make_binary_skill(root / "first", "other", "renamed", tools_named({"renamed_tool"}));
         make_binary_skill(root / "second", "other", "other", tools_named({"other_tool"}));
       },
       {"first", "second"},
       {"other", "renamed", "tool"},
       {"other_tool", "renamed_tool", "later"},
       {{"tool", "missing_deps", {"gone"}}}},
      {"the same manifest name twice keeps the later registration",
       [](const fs::path& root) {
         make_binary_skill(root / "first", "one", "dup", tools_named({"from_one"}));
         make_binary_skill(root / "second", "two", "dup", tools_named({"from_two"}));
       },
       {"first", "second"},
       {"dup"},
       {"from_two"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Fixture f;
    c.fill(f.temp.path());
    std::vector<fs::path> dirs;
    for (const auto& dir : c.dirs) dirs.push_back(f.temp.path() / dir);
    auto registry = f.registry(std::move(dirs));
    registry.scan_skills();
    EXPECT_EQ(skill_names(registry), c.skills);
    EXPECT_EQ(names_of(registry.all_tools()), c.tools);
    EXPECT_EQ(records_of(registry), c.failures);
  }
}

TEST(SkillRegistryLoad, ReturnedErrors) {
  Fixture f;
  struct Case {
    const char* description;
    std::optional<std::string> manifest;  // none: the folder has no manifest file
    std::string error;
    // Only a server that cannot start leaves a record.
    std::vector<FailureRecord> failures = {};
  };
  const Case cases[] = {
      {"manifest that cannot be read", std::nullopt, platform::os_error_text(2)},
      {"no openclaw block", "---\nname: a\n---\n", "no openclaw metadata"},
      {"openclaw null", "---\nname: a\nmetadata:\n  openclaw: ~\n---\n", "no openclaw metadata"},
      {"no install step", "---\nname: a\nmetadata:\n  openclaw:\n    os: []\n---\n", "no install step"},
      {"binary found nowhere", manifest("a", "binary", "srv"),
       "binary 'srv" + std::string(platform::k_exe_suffix) + "' not found in '" +
           platform::path_to_utf8(f.skills / "a") + "' or skill-host directory"},
      {"unknown kind runs the package text as one program",
       manifest("a", "NPM", "'some tool --stdio'"),
       platform::os_error_text(2),
       {{"a", "start_failed", {}}}},
      {"manifest that does not start with dashes", "name: a\n", "SKILL.md does not start with ---"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    fs::create_directories(f.skills / "a");
    if (c.manifest) {
      write_file(f.skills / "a" / "SKILL.md", *c.manifest);
    } else {
      fs::remove(f.skills / "a" / "SKILL.md");
    }
    auto registry = f.registry();
    auto loaded = registry.load_skill(f.skills / "a", f.skills / "a" / "SKILL.md");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_TRUE(registry.skills().empty());
    EXPECT_EQ(records_of(registry), c.failures);
  }
}

TEST(CheckBinaries, OrderDuplicatesAndLookupFailures) {
  FakeFinder finder;
  finder.present = {"b"};
  finder.broken = {"c"};
  test_support::LogCapture log({"tallowfen_skill_host::skill_registry", "tallowfen_skill_host::dep_checker"},
                               "tallowfen_skill_host=info");
  const auto missing = tallowfen::check_binaries({"a", "b", "c", "a", "b"}, finder);
  EXPECT_EQ(missing, (std::vector<std::string>{"a", "c", "a"}));
  // Only the lookup that could not run is logged, under the checker's target.
  EXPECT_EQ(log.take(), "warning tallowfen_skill_host::dep_checker: failed to check binary 'c': lookup exploded\n");
  EXPECT_TRUE(tallowfen::check_binaries({}, finder).empty());
}

TEST(CheckBinaries, SystemLookup) {
  // The test programs' folder on PATH makes child_probe a program the
  // platform's lookup finds.
  test_support::EnvGuard path("PATH");
  path.set(
      (platform::path_to_utf8(test_support::bin_dir()) + platform::k_path_list_separator + path.saved().value_or(""))
          .c_str());
  tallowfen::SystemProgramFinder system;
  EXPECT_EQ(tallowfen::check_binaries({"child_probe", "no-such-program-tallowfen", "child_probe", "-a", ""}, system),
            (std::vector<std::string>{"no-such-program-tallowfen", "-a", ""}));
  // A lookup command that cannot start counts every name as missing.
  tallowfen::SystemProgramFinder absent(platform::path_to_utf8(test_support::bin_dir() / "no-such-lookup-program"));
  EXPECT_EQ(tallowfen::check_binaries({"child_probe", "fake_mcp_server"}, absent),
            (std::vector<std::string>{"child_probe", "fake_mcp_server"}));
}

TEST(SkillRegistryReload, ReplacesTheEntryAndItsRecords) {
  Fixture f;
  make_binary_skill(f.skills, "alpha", "alpha", tools_named({"a1"}));
  write_file(f.skills / "needy" / "SKILL.md", manifest("needy", "npm", "p", "    requires:\n      bins: [gone]\n"));
  auto registry = f.registry();
  registry.scan_skills();
  const auto* before = registry.skills().at("alpha").client.get();
  const long old_pid = before->process_id();

  write_server_program(f.skills / "alpha" / "srv", "normal", tools_named({"a1", "a2"}));
  auto reloaded = registry.reload_skill("alpha");
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  EXPECT_EQ(*reloaded, "alpha");
  EXPECT_NE(registry.skills().at("alpha").client->process_id(), old_pid);
  EXPECT_EQ(names_of(registry.all_tools()), (std::vector<std::string>{"a1", "a2"}));

  // The old record goes first; the programs are still missing, so one new one comes.
  auto needy = registry.reload_skill("needy");
  ASSERT_TRUE(needy.ok());
  ASSERT_EQ(registry.failures().size(), 1u);
  EXPECT_EQ(registry.failures()[0].skill, "needy");
  f.finder->present = {"gone"};
  write_file(f.skills / "needy" / "SKILL.md", manifest("needy", "binary", "srv"));
  auto no_server = registry.reload_skill("needy");
  ASSERT_FALSE(no_server.ok());
  EXPECT_TRUE(registry.failures().empty());
}

TEST(SkillRegistryReload, NamesThatAreNotPlainFolderNamesFindNothing) {
  Fixture f;
  make_binary_skill(f.temp.path(), "outside", "outside", tools_named({"o"}));
  make_binary_skill(f.skills, "inside", "inside", tools_named({"i"}));
  auto registry = f.registry();
  const std::vector<std::string> names{"../outside", "", ".", "..", "inside/", "/inside", std::string("inside\0x", 8)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto reloaded = registry.reload_skill(name);
    ASSERT_FALSE(reloaded.ok());
    EXPECT_EQ(reloaded.error(), "skill '" + name + "' not found");
  }
  EXPECT_TRUE(registry.skills().empty());
}

TEST(SkillRegistryReload, MissingSkillStaysRemoved) {
  Fixture f;
  make_binary_skill(f.skills, "alpha", "alpha", tools_named({"a1"}));
  auto registry = f.registry();
  registry.scan_skills();
  ASSERT_EQ(registry.skills().size(), 1u);
  // The running server program cannot be deleted everywhere; the manifest is
  // what makes the folder a skill.
  fs::remove(f.skills / "alpha" / "SKILL.md");
  auto reloaded = registry.reload_skill("alpha");
  ASSERT_FALSE(reloaded.ok());
  EXPECT_EQ(reloaded.error(), "skill 'alpha' not found");
  EXPECT_TRUE(registry.skills().empty());
}

// Changes the user's home folder variable for one test and puts it back.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) { m_guard.set(value); }

 private:
  test_support::EnvGuard m_guard{platform::k_user_profile_variable};
};

TEST(SkillRegistryReload, FallbackFolderUnderTheHomeFolder) {
  Fixture f;
  const fs::path home = f.temp.path() / "home";
  const fs::path fallback = home / ".tallowfen-skill-host" / "skills";
  make_binary_skill(fallback, "fb", "fb", tools_named({"from_fallback"}));
  make_binary_skill(fallback, "both", "both", tools_named({"fallback_both"}));
  make_binary_skill(f.skills, "both", "both", tools_named({"skills_both"}));
  ScopedHome scoped(platform::path_to_utf8(home).c_str());

  auto registry = f.registry();
  registry.scan_skills();
  // The fallback folder is never scanned at start.
  EXPECT_EQ(skill_names(registry), (std::set<std::string>{"both"}));
  ASSERT_TRUE(registry.reload_skill("fb").ok());
  ASSERT_TRUE(registry.reload_skill("both").ok());
  EXPECT_EQ(names_of(registry.all_tools()), (std::vector<std::string>{"skills_both", "from_fallback"}));
}

TEST(SkillRegistryReload, DefaultSkillsDir) {
  struct Case {
    const char* description;
    const char* home;  // null: unset
    fs::path expected;
  };
  const Case cases[] = {
      {"under the home folder", "/home/someone", "/home/someone/.tallowfen-skill-host/skills"},
      {"an empty home folder leaves the relative path", "", ".tallowfen-skill-host/skills"},
      {"no home folder", nullptr, ".tallowfen-skill-host/skills"},
      // Not valid Unicode in UTF-8 nor in UTF-16.
      {"a home folder holding a lone surrogate", "/home/\xED\xA0\x80", ".tallowfen-skill-host/skills"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    ScopedHome home(c.home);
    EXPECT_EQ(tallowfen::default_skills_dir(), c.expected);
  }
}

TEST(SkillRegistryTools, OwnerIsTheFirstSkillByName) {
  Fixture f;
  make_binary_skill(f.skills, "b_skill", "b_skill", tools_named({"shared", "b_only"}));
  make_binary_skill(f.skills, "a_skill", "a_skill", tools_named({"shared"}));
  auto registry = f.registry();
  registry.scan_skills();
  struct Case {
    const char* tool;
    const char* owner;  // null: unknown
  };
  const Case cases[] = {{"shared", "a_skill"}, {"b_only", "b_skill"}, {"SHARED", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto owner = registry.find_tool_owner(c.tool);
    if (c.owner) {
      ASSERT_TRUE(owner.ok());
      EXPECT_EQ((*owner)->name(), c.owner);
    } else {
      ASSERT_FALSE(owner.ok());
      EXPECT_EQ(owner.error(), std::string("unknown tool: ") + c.tool);
    }
  }
}

TEST(SkillRegistryTools, DescriptorsWithoutAStringNameAreNeverOwners) {
  Fixture f;
  Json tools = Json::array({Json{{"name", 5}}, Json("not an object"), Json{{"title", "x"}}, Json{{"name", "real"}}});
  make_binary_skill(f.skills, "odd", "odd", tools);
  auto registry = f.registry();
  registry.scan_skills();
  EXPECT_EQ(registry.all_tools(), tools.get<std::vector<Json>>());
  EXPECT_TRUE(registry.find_tool_owner("real").ok());
  EXPECT_FALSE(registry.find_tool_owner("5").ok());
}
