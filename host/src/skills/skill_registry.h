#pragma once
// The host's single store of skills: the skills directories, the loaded
// skills with their running servers, and the records of skills that were
// found but are not available; and the start of a skill's server, which
// fills those records. Owned by the main loop alone; not thread-safe. In
// concurrent mode its owner guards it with one mutex, and prepare_load and
// prepare_reload, which change nothing here, run outside it side by side.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capability_reporter.h"
#include "dep_checker.h"
#include "manifest.h"
#include "mcp_client.h"

namespace tallowfen {

inline constexpr const char* k_manifest_file = "SKILL.md";

struct LoadedSkill {
  // Shared with the calls in flight on it in concurrent mode, so that a
  // client outlives its entry until each of them is answered.
  std::shared_ptr<McpClient> client;
  SkillMeta manifest;
  // The folder it was loaded from.
  std::filesystem::path folder;
};

// What tests may replace; the defaults are what the host runs with.
struct RegistryOptions {
  std::chrono::milliseconds request_timeout = k_request_timeout;
  // Looks up required programs; the system's lookup command when null.
  std::shared_ptr<ProgramFinder> finder;
  // The folder searched beside the host for "binary" skills;
  // bundled_server_dir() when unset.
  std::optional<std::filesystem::path> host_dir;
  // Concurrent mode: clients write through their queue and report their
  // servers' notifications here.
  std::shared_ptr<ServerEvents> events;
  // Concurrent mode: which skills answered "server/discover" when probed,
  // kept across reloads; a fresh memory when null.
  std::shared_ptr<protocol_era::ProtocolMemory> protocol_memory;
};

// The outcome of loading one skill folder, not yet entered in a registry,
// so that loads can run side by side and be entered in a fixed order.
struct PreparedLoad {
  // The manifest name, or why the load failed.
  std::optional<std::string> error;
  std::string name;
  // The started skill, when it started.
  std::optional<LoadedSkill> loaded;
  std::vector<SkillLoadFailure> failures;
  // With `error`: the record a folder gets that failed before its server
  // started ("invalid_manifest" or "start_failed"); null otherwise.
  const char* failed_reason = nullptr;
};

// What a restart of a loaded skill needs, copied out of its entry so that
// the restart can run outside the owner's guard.
struct RestartPlan {
  std::string name;
  std::vector<std::string> command;
  SkillMeta manifest;
  std::filesystem::path folder;
  // The ended server spoke the modern era: the restart probes again.
  bool modern = false;
};

// Concurrent mode: gives every failure record of `prepared` its "message",
// and a folder that failed before its server started a record of its own.
void explain_failures(PreparedLoad& prepared, const std::filesystem::path& skill_dir);

class SkillRegistry {
 public:
  explicit SkillRegistry(std::vector<std::filesystem::path> skills_dirs, RegistryOptions options = {});

  // Loads every skill of every skills directory, in order; outcomes are
  // logged.
  void scan_skills();
  // Loads the skill in `skill_dir`; the manifest name on success (also when
  // it was skipped for its OS or recorded with missing programs).
  Result<std::string> load_skill(const std::filesystem::path& skill_dir, const std::filesystem::path& manifest_path);
  // Loads every skill as scan_skills does, up to `max_parallel` at a time,
  // and leaves the registry exactly as scan_skills would.
  void scan_skills_concurrently(std::size_t max_parallel);
  // load_skill in two steps: the load itself, which changes nothing here
  // and may run on any thread beside others, and its entry.
  PreparedLoad prepare_load(const std::filesystem::path& skill_dir, const std::filesystem::path& manifest_path) const;
  Result<std::string> commit_load(PreparedLoad prepared);
  // Drops the skill of that name and loads it again from disk.
  Result<std::string> reload_skill(const std::string& name);
  // reload_skill in steps: takes the skill and its failure records out,
  // then prepare_reload loads it again (no change here), and commit_load
  // enters it.
  std::optional<LoadedSkill> take_skill(const std::string& name);
  PreparedLoad prepare_reload(const std::string& name) const;
  // Concurrent mode: what a restart of the loaded skill `name` runs, or
  // nothing when no skill of that name is loaded.
  std::optional<RestartPlan> restart_plan(const std::string& name) const;
  // Starts the server of `plan` again with the command it was started with
  // (the manifest is not read again); changes nothing here, so it may run
  // outside the owner's guard. Enter it with commit_load. A failure has a
  // "start_failed" record whose message ends with the server's standard
  // error, when it wrote any.
  PreparedLoad prepare_restart(RestartPlan plan) const;
  // The client of the loaded skill `name`, or null.
  McpClient* client_of(const std::string& name);
  std::shared_ptr<McpClient> shared_client_of(const std::string& name);
  // The folder a reload of `name` loads from: `name` as a folder of the
  // skills directories, or of the default one. Reads only the directories,
  // which never change, so it may run outside the owner's guard.
  std::optional<std::filesystem::path> find_reload_folder(const std::string& name) const;
  // The loaded skill whose folder is `folder`, if one is.
  std::optional<std::string> skill_loaded_from(const std::filesystem::path& folder) const;
  // Takes every loaded skill out, for their release.
  std::map<std::string, LoadedSkill> take_all();
  // The client of the first loaded skill that offers `tool`.
  Result<McpClient*> find_tool_owner(const std::string& tool);
  // Collects the exit of released and registered servers that have ended,
  // waiting for none and terminating none. Tool calls and reloads do this
  // first, so ended servers do not pile up over a long session.
  void collect_ended_servers();
  // Copies of every loaded skill's tool descriptors, skills by name.
  std::vector<Json> all_tools() const;
  // Concurrent mode: for each tool name, the skills that offer it, the one
  // that answers calls naming no skill first: {"name": ["skill", ...]}.
  Json tool_owners() const;
  // Concurrent mode: a warning for each tool name that more than one skill
  // offers; with `skill`, only for the names that skill offers.
  void warn_shared_tool_names(const std::optional<std::string>& skill = std::nullopt) const;

  const std::vector<std::filesystem::path>& skills_dirs() const { return m_skills_dirs; }
  const std::vector<SkillLoadFailure>& failures() const { return m_failures; }
  // Ordered by skill name, so tool lists and the owner of a shared tool name
  // are the same on every run.
  const std::map<std::string, LoadedSkill>& skills() const { return m_skills; }

 private:
  PreparedLoad load_folder(const std::filesystem::path& skill_dir, const std::filesystem::path& manifest_path) const;

  std::vector<std::filesystem::path> m_skills_dirs;
  std::vector<SkillLoadFailure> m_failures;
  std::map<std::string, LoadedSkill> m_skills;
  RegistryOptions m_options;
};

// Starts a skill's server: launch, handshake and tool list. A failed launch
// or handshake appends a "start_failed" record to `failures`; a failed tool
// listing appends none, but in the modern era, where it is the first request
// after the probe.
// With `events`, the client runs in concurrent mode; with `probe` too, it
// probes with "server/discover" first, and a server taken for a legacy one
// is started again for the handshake.
Result<std::unique_ptr<McpClient>> start_skill_server(const std::string& name, std::vector<std::string> command,
                                                      std::vector<SkillLoadFailure>& failures,
                                                      std::chrono::milliseconds request_timeout = k_request_timeout,
                                                      std::shared_ptr<ServerEvents> events = nullptr,
                                                      bool probe = false);

// Searched by reloads only: ".tallowfen-skill-host/skills" in the user's
// home folder, or that relative path without one.
std::filesystem::path default_skills_dir();

// The manifest name in the skill folder `folder`, when its manifest reads.
std::optional<std::string> manifest_name_in(const std::filesystem::path& folder);

// True when joining `name` to a folder names a direct sub-folder of it.
bool is_plain_folder_name(const std::string& name);

}  // namespace tallowfen
