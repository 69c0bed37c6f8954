#include "skill_registry.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "debug_form.h"
#include "launch_command.h"
#include "platform/file.h"
#include "platform/os.h"
#include "server_collector.h"
#include "tallowfen/log.h"
#include "tallowfen/utf8.h"

namespace tallowfen {
namespace {

constexpr std::string_view k_log_target = "tallowfen_skill_host::skill_registry";

spdlog::logger& logger() { return log::get(k_log_target); }

std::string display(const std::filesystem::path& path) { return decode_utf8_lossy(platform::path_to_utf8(path)); }

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The folders of skills directory `dir` that hold a manifest, in the order
// the directory lists them. A directory that is missing or cannot be read is
// logged and gives none.
std::vector<std::filesystem::path> skill_folders_in(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    logger().warn("skills directory not found: {}", display(dir));
    return {};
  }
  // The OS's own text and number: a C library code passed to the Windows
  // message table would name some other error.
  auto listing = platform::list_directory(dir);
  if (!listing) {
    logger().warn("cannot read skills directory {}: {}", display(dir), listing.error());
    return {};
  }
  std::vector<fs::path> folders;
  for (fs::path& folder : *listing) {
    std::error_code kind_ec;
    if (!fs::is_directory(folder, kind_ec)) continue;
    if (!file_exists(folder / k_manifest_file)) continue;
    folders.push_back(std::move(folder));
  }
  return folders;
}

}  // namespace

SkillRegistry::SkillRegistry(std::vector<std::filesystem::path> skills_dirs, RegistryOptions options)
    : m_skills_dirs(std::move(skills_dirs)), m_options(std::move(options)) {
  if (!m_options.finder) m_options.finder = std::make_shared<SystemProgramFinder>();
  if (!m_options.host_dir) m_options.host_dir = bundled_server_dir();
  if (!m_options.protocol_memory) m_options.protocol_memory = std::make_shared<protocol_era::ProtocolMemory>();
}

void SkillRegistry::scan_skills() {
  for (const auto& dir : m_skills_dirs) {
    for (const auto& folder : skill_folders_in(dir)) {
      const std::string folder_name = decode_utf8_lossy(platform::path_to_utf8(folder.filename()));
      if (m_skills.contains(folder_name)) continue;
      auto loaded = load_skill(folder, folder / k_manifest_file);
      if (loaded) {
        logger().info("Loaded skill: {}", *loaded);
      } else {
        logger().warn("Failed to load skill at {}: {}", display(folder), loaded.error());
      }
    }
  }
}

Result<std::string> SkillRegistry::load_skill(const std::filesystem::path& skill_dir,
                                              const std::filesystem::path& manifest_path) {
  return commit_load(prepare_load(skill_dir, manifest_path));
}

namespace {

PreparedLoad failed_load(std::string error, const char* reason = k_reason_invalid_manifest, std::string name = {}) {
  PreparedLoad prepared;
  prepared.error = std::move(error);
  prepared.failed_reason = reason;
  prepared.name = std::move(name);
  return prepared;
}

}  // namespace

PreparedLoad SkillRegistry::prepare_load(const std::filesystem::path& skill_dir,
                                         const std::filesystem::path& manifest_path) const {
  PreparedLoad prepared = load_folder(skill_dir, manifest_path);
  // Concurrent mode says why, also for a folder that failed before its
  // server could start.
  if (m_options.events) explain_failures(prepared, skill_dir);
  return prepared;
}

PreparedLoad SkillRegistry::load_folder(const std::filesystem::path& skill_dir,
                                        const std::filesystem::path& manifest_path) const {
  auto bytes = platform::read_whole_file(manifest_path);
  if (!bytes) return failed_load(bytes.error());
  if (!is_valid_utf8(*bytes)) return failed_load("stream did not contain valid UTF-8");
  auto parsed = parse_manifest(*bytes);
  if (!parsed) return failed_load(parsed.error());
  SkillMeta meta = std::move(*parsed);
  if (!meta.metadata.openclaw) return failed_load("no openclaw metadata", k_reason_invalid_manifest, meta.name);
  const OpenClawMeta& openclaw = *meta.metadata.openclaw;

  PreparedLoad prepared;
  prepared.name = meta.name;
  if (!openclaw.os.empty() &&
      std::find(openclaw.os.begin(), openclaw.os.end(), platform::k_os_name) == openclaw.os.end()) {
    logger().info("Skill '{}' does not support OS '{}', skipping", meta.name, platform::k_os_name);
    return prepared;
  }
  if (openclaw.install.empty()) return failed_load("no install step", k_reason_invalid_manifest, meta.name);
  const InstallStep& step = openclaw.install.front();

  if (step.kind != "binary" && !openclaw.requires_.bins.empty()) {
    auto missing = check_binaries(openclaw.requires_.bins, *m_options.finder);
    if (!missing.empty()) {
      logger().warn("Skill '{}' missing dependencies: {}", meta.name, debug_list(missing));
      prepared.failures.push_back(SkillLoadFailure{meta.name, k_reason_missing_deps, std::move(missing)});
      return prepared;
    }
  }

  // Concurrent mode: the era the manifest asks for, and what the host
  // remembers of this skill, say whether its start probes.
  bool probe = false;
  if (m_options.events) {
    if (meta.metadata.protocol_error) {
      return failed_load(*meta.metadata.protocol_error, k_reason_invalid_manifest, meta.name);
    }
    auto preference = protocol_era::parse_preference(meta.metadata.protocol);
    if (!preference) return failed_load(preference.error(), k_reason_invalid_manifest, meta.name);
    probe = protocol_era::should_probe(*preference, m_options.protocol_memory->recall(meta.name));
  }

  auto command = resolve_launch_command(step, skill_dir, m_options.host_dir);
  if (!command) return failed_load(command.error(), k_reason_start_failed, meta.name);
  auto client = start_skill_server(meta.name, std::move(*command), prepared.failures, m_options.request_timeout,
                                   m_options.events, probe);
  if (!client) {
    prepared.error = client.error();
    return prepared;
  }
  if (probe) m_options.protocol_memory->remember(meta.name, (*client)->modern());
  prepared.loaded = LoadedSkill{std::move(*client), std::move(meta), skill_dir};
  return prepared;
}

void explain_failures(PreparedLoad& prepared, const std::filesystem::path& skill_dir) {
  for (auto& failure : prepared.failures) {
    if (failure.message) continue;
    if (failure.reason == k_reason_missing_deps) {
      failure.message = fmt::format("missing programs: {}", fmt::join(failure.missing, ", "));
    } else {
      failure.message = prepared.error.value_or("the skill server did not start");
    }
  }
  if (prepared.error && prepared.failures.empty() && prepared.failed_reason != nullptr) {
    const std::string skill =
        prepared.name.empty() ? decode_utf8_lossy(platform::path_to_utf8(skill_dir.filename())) : prepared.name;
    logger().warn("skill '{}' at {} failed before its server started: {}", skill, display(skill_dir), *prepared.error);
    prepared.failures.push_back(SkillLoadFailure{skill, prepared.failed_reason, {}, *prepared.error});
  }
}

Result<std::string> SkillRegistry::commit_load(PreparedLoad prepared) {
  for (auto& failure : prepared.failures) m_failures.push_back(std::move(failure));
  if (prepared.error) return make_error(std::move(*prepared.error));
  // Replacing an entry releases the old client, which closes its server's input.
  if (prepared.loaded) m_skills.insert_or_assign(prepared.name, std::move(*prepared.loaded));
  return std::move(prepared.name);
}

void SkillRegistry::scan_skills_concurrently(std::size_t max_parallel) {
  namespace fs = std::filesystem;
  struct Found {
    fs::path folder;
    std::string folder_name;
    PreparedLoad prepared;
  };
  std::vector<Found> found;
  for (const auto& dir : m_skills_dirs) {
    for (auto& folder : skill_folders_in(dir)) {
      std::string folder_name = decode_utf8_lossy(platform::path_to_utf8(folder.filename()));
      found.push_back(Found{std::move(folder), std::move(folder_name), {}});
    }
  }
  // Every folder is loaded, side by side; a folder that the serial scan
  // would skip (an earlier skill took its name) is dropped below, when the
  // loads are entered in scan order.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < found.size(); i = next++) {
      found[i].prepared = prepare_load(found[i].folder, found[i].folder / k_manifest_file);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < std::min(max_parallel, found.size()); ++i) workers.emplace_back(work);
  for (auto& worker : workers) worker.join();

  for (auto& entry : found) {
    if (m_skills.contains(entry.folder_name)) continue;
    auto loaded = commit_load(std::move(entry.prepared));
    if (loaded) {
      logger().info("Loaded skill: {}", *loaded);
    } else {
      logger().warn("Failed to load skill at {}: {}", display(entry.folder), loaded.error());
    }
  }
}

void SkillRegistry::collect_ended_servers() {
  tallowfen::collect_ended_servers();
  for (auto& [name, skill] : m_skills) skill.client->collect_exit();
}

Result<std::string> SkillRegistry::reload_skill(const std::string& name) {
  collect_ended_servers();
  m_skills.erase(name);
  std::erase_if(m_failures, [&](const SkillLoadFailure& f) { return f.skill == name; });

  if (is_plain_folder_name(name)) {
    for (const auto& dir : m_skills_dirs) {
      const auto folder = dir / name;
      if (file_exists(folder / k_manifest_file)) return load_skill(folder, folder / k_manifest_file);
    }
    const auto folder = default_skills_dir() / name;
    if (file_exists(folder / k_manifest_file)) return load_skill(folder, folder / k_manifest_file);
  }
  return make_error(fmt::format("skill '{}' not found", name));
}

std::optional<LoadedSkill> SkillRegistry::take_skill(const std::string& name) {
  collect_ended_servers();
  std::optional<LoadedSkill> taken;
  if (auto it = m_skills.find(name); it != m_skills.end()) {
    taken = std::move(it->second);
    m_skills.erase(it);
  }
  std::erase_if(m_failures, [&](const SkillLoadFailure& f) { return f.skill == name; });
  return taken;
}

PreparedLoad SkillRegistry::prepare_reload(const std::string& name) const {
  if (auto folder = find_reload_folder(name)) return prepare_load(*folder, *folder / k_manifest_file);
  return failed_load(fmt::format("skill '{}' not found", name), nullptr);
}

std::optional<RestartPlan> SkillRegistry::restart_plan(const std::string& name) const {
  const auto it = m_skills.find(name);
  if (it == m_skills.end()) return std::nullopt;
  return RestartPlan{name, it->second.client->command(), it->second.manifest, it->second.folder,
                     it->second.client->modern()};
}

PreparedLoad SkillRegistry::prepare_restart(RestartPlan plan) const {
  PreparedLoad prepared;
  prepared.name = plan.name;
  const auto make_client = [&] {
    auto made = std::make_unique<McpClient>(plan.name, plan.command, m_options.request_timeout);
    if (m_options.events) made->serve_concurrently(m_options.events);
    return made;
  };
  auto client = make_client();
  Result<void> started;
  if (plan.modern && m_options.events) {
    // In the era it spoke before: probed again, and falling back to the
    // handshake on a fresh process as at its first start.
    if (auto discovery = client->start_modern(); !discovery) {
      started = std::move(discovery).take_error();
    } else if (discovery->verdict != protocol_era::Discovery::Verdict::modern) {
      client = make_client();
      started = client->start();
    }
  } else {
    started = client->start();
  }
  if (started) started = client->list_tools();
  if (!started) {
    std::string error = started.error();
    std::string tail = client->stderr_tail();
    // A server that ended at once may break the pipe of the first request
    // before its end is read: its exit says more.
    constexpr std::chrono::seconds k_exit_wait{2};
    if (const auto exit = client->await_server_exit(k_exit_wait); exit && exit->exit_code) {
      error = fmt::format("skill server exited (status {})", *exit->exit_code);
      tail = exit->stderr_tail;
    }
    std::string message = error;
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    if (!tail.empty()) message += "; standard error: " + tail;
    prepared.error = std::move(error);
    prepared.failures.push_back(SkillLoadFailure{plan.name, k_reason_start_failed, {}, std::move(message)});
    return prepared;
  }
  client->listen_for_changes();
  prepared.loaded = LoadedSkill{std::move(client), std::move(plan.manifest), std::move(plan.folder)};
  return prepared;
}

std::optional<std::filesystem::path> SkillRegistry::find_reload_folder(const std::string& name) const {
  if (!is_plain_folder_name(name)) return std::nullopt;
  for (const auto& dir : m_skills_dirs) {
    auto folder = dir / name;
    if (file_exists(folder / k_manifest_file)) return folder;
  }
  auto folder = default_skills_dir() / name;
  if (file_exists(folder / k_manifest_file)) return folder;
  return std::nullopt;
}

std::optional<std::string> SkillRegistry::skill_loaded_from(const std::filesystem::path& folder) const {
  for (const auto& [name, skill] : m_skills) {
    if (skill.folder == folder) return name;
  }
  return std::nullopt;
}

std::map<std::string, LoadedSkill> SkillRegistry::take_all() {
  std::map<std::string, LoadedSkill> taken;
  taken.swap(m_skills);
  return taken;
}

McpClient* SkillRegistry::client_of(const std::string& name) {
  const auto it = m_skills.find(name);
  return it != m_skills.end() ? it->second.client.get() : nullptr;
}

std::shared_ptr<McpClient> SkillRegistry::shared_client_of(const std::string& name) {
  const auto it = m_skills.find(name);
  return it != m_skills.end() ? it->second.client : nullptr;
}

std::optional<std::string> manifest_name_in(const std::filesystem::path& folder) {
  auto bytes = platform::read_whole_file(folder / k_manifest_file);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  auto parsed = parse_manifest(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(parsed->name);
}

Result<McpClient*> SkillRegistry::find_tool_owner(const std::string& tool) {
  collect_ended_servers();
  for (auto& [name, skill] : m_skills) {
    for (const auto& descriptor : skill.client->tools()) {
      if (!descriptor.is_object()) continue;
      const auto it = descriptor.find("name");
      if (it != descriptor.end() && it->is_string() && it->get_ref<const std::string&>() == tool) {
        return skill.client.get();
      }
    }
  }
  return make_error(fmt::format("unknown tool: {}", tool));
}

std::vector<Json> SkillRegistry::all_tools() const {
  std::vector<Json> tools;
  for (const auto& [name, skill] : m_skills) {
    tools.insert(tools.end(), skill.client->tools().begin(), skill.client->tools().end());
  }
  return tools;
}

Json SkillRegistry::tool_owners() const {
  Json owners = Json::object();
  for (const auto& [name, skill] : m_skills) {
    for (const auto& descriptor : skill.client->tools()) {
      if (!descriptor.is_object()) continue;
      const auto it = descriptor.find("name");
      if (it == descriptor.end() || !it->is_string()) continue;
      Json& skills = owners[it->get_ref<const std::string&>()];
      // A server that lists one name twice is still one owner.
      if (skills.is_null()) skills = Json::array();
      if (skills.empty() || skills.back() != name) skills.push_back(name);
    }
  }
  return owners;
}

void SkillRegistry::warn_shared_tool_names(const std::optional<std::string>& skill) const {
  const Json owners = tool_owners();
  for (const auto& [tool, skills] : owners.items()) {
    if (skills.size() < 2) continue;
    if (skill && std::find(skills.begin(), skills.end(), Json(*skill)) == skills.end()) continue;
    std::vector<std::string> names;
    for (const auto& name : skills) names.push_back("'" + name.get<std::string>() + "'");
    logger().warn("tool '{}' is offered by skills {}; a call that names no skill goes to {}", tool,
                  fmt::join(names, ", "), names.front());
  }
}

Result<std::unique_ptr<McpClient>> start_skill_server(const std::string& name, std::vector<std::string> command,
                                                      std::vector<SkillLoadFailure>& failures,
                                                      std::chrono::milliseconds request_timeout,
                                                      std::shared_ptr<ServerEvents> events, bool probe) {
  const auto make_client = [&](std::vector<std::string> argv) {
    auto client = std::make_unique<McpClient>(name, std::move(argv), request_timeout);
    if (events) client->serve_concurrently(events);
    return client;
  };
  std::unique_ptr<McpClient> client;
  if (probe && events) {
    client = make_client(command);
    auto discovery = client->start_modern();
    if (!discovery) {
      failures.push_back(SkillLoadFailure{name, k_reason_start_failed, {}});
      return std::move(discovery).take_error();
    }
    // A legacy server gets a fresh process for the handshake; this one
    // sees the end of its input.
    if (discovery->verdict != protocol_era::Discovery::Verdict::modern) client.reset();
  }
  if (client == nullptr) {
    client = make_client(std::move(command));
    if (auto started = client->start(); !started) {
      failures.push_back(SkillLoadFailure{name, k_reason_start_failed, {}});
      return std::move(started).take_error();
    }
  }
  if (auto listed = client->list_tools(); !listed) {
    if (client->modern()) failures.push_back(SkillLoadFailure{name, k_reason_start_failed, {}});
    return std::move(listed).take_error();
  }
  client->listen_for_changes();
  return client;
}

std::filesystem::path default_skills_dir() {
  const auto profile = platform::get_env(platform::k_user_profile_variable);
  if (profile && is_valid_utf8(*profile)) {
    return platform::path_from_utf8(*profile) / ".tallowfen-skill-host" / "skills";
  }
  return std::filesystem::path(".tallowfen-skill-host") / "skills";
}

bool is_plain_folder_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return false;
  if (name.find_first_of(platform::k_path_separators) != std::string::npos) return false;
  const std::filesystem::path path = platform::path_from_utf8(name);
  return !path.has_root_path() && std::distance(path.begin(), path.end()) == 1;
}

}  // namespace tallowfen
