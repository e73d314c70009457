/*
 * Turns a colon-separated list of paths into records of loaded skills plugins. load_skills walks
 * the list, load_skills_plugin opens one shared library, table_of vets the table its entry point
 * returns, and from_table copies that table into a SkillsPlugin. A refusal travels as
 * SkillsLoadError and costs only that plugin, while check_command_types works on a finished list
 * and throws SettingError for the whole set.
 */
#include "halvane_ros2_bridge/bridge/skills_loader.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "bridge/detail/regular_file.hpp"
#include "halvane_ros2_bridge/bridge/settings.hpp"

namespace halvane_ros2_bridge {

namespace {

// dlerror clears its message once read, so call this once, straight after the failed loader call.
std::string loader_reason() {
  const char* reason = ::dlerror();
  return reason ? reason : "unknown reason";
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw SkillsLoadError("skills plugin " + path + " " + why);
}

// The table behind the entry point, checked before anything but its first member is read.
const skills::PluginTable& table_of(void* library, const std::string& path) {
  ::dlerror();  // a null symbol is an error only when the loader says so
  auto* entry = reinterpret_cast<skills::EntryPoint*>(::dlsym(library, skills::entry_point));
  if (entry == nullptr) refuse(path, std::string("lacks ") + skills::entry_point + ": " + loader_reason());
  const skills::PluginTable* table = entry();
  if (table == nullptr) refuse(path, std::string("cannot be used: ") + skills::entry_point + " gave no table");
  if (table->api_version != skills::api_version)
    refuse(path, "is for skills API " + std::to_string(table->api_version) + ", this bridge speaks " +
                     std::to_string(skills::api_version));
  // The version must match exactly, but an older revision passes: a plugin of revision 1 loads on
  // a bridge of revision 2, not the other way round.
  if (table->api_revision > skills::api_revision)
    refuse(path, "needs skills API " + std::to_string(skills::api_version) + " revision " +
                     std::to_string(table->api_revision) + ", this bridge has revision " +
                     std::to_string(skills::api_revision));
  if (table->name == nullptr || *table->name == '\0') refuse(path, "cannot be used: its table has no name");
  if (table->create == nullptr) refuse(path, "cannot be used: its table has no create function");
  return *table;
}

// Empty entries are dropped: "a::b:" gives "a" and "b", and empty text gives an empty list.
std::vector<std::string> split_paths(std::string_view paths) {
  std::vector<std::string> list;
  while (!paths.empty()) {
    const std::size_t colon = paths.find(':');
    const std::string_view entry = paths.substr(0, colon);
    if (!entry.empty()) list.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    paths.remove_prefix(colon + 1);
  }
  return list;
}

}  // namespace

// The name must not be null, which table_of has checked for loaded libraries; a null build becomes
// empty text. create still leads into the library's code, so that library has to stay open.
SkillsPlugin SkillsPlugin::from_table(const skills::PluginTable& table, std::string path) {
  SkillsPlugin plugin;
  plugin.name = table.name;
  plugin.path = std::move(path);
  plugin.build = table.build ? table.build : "";
  plugin.commands.assign(table.commands.begin(), table.commands.end());
  plugin.create = table.create;
  return plugin;
}

SkillsPlugin load_skills_plugin(const std::string& path) {
  // dlopen would wait for ever on a FIFO.
  if (!detail::is_regular_file(path.c_str())) refuse(path, "cannot be opened: not a regular file");
  // Never closed: coroutine frames and objects of the plugin may outlive any owner we could
  // name. A plugin refused below is not closed either, as its static constructors have run.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes an unresolved symbol fail here instead of at its first call in mid-run.
  if (library == nullptr) refuse(path, "cannot be opened: " + loader_reason());
  return SkillsPlugin::from_table(table_of(library, path), path);
}

std::vector<SkillsPlugin> load_skills(std::string_view paths, Logger& log, std::vector<std::string>* problems) {
  std::vector<SkillsPlugin> plugins;
  for (const std::string& path : split_paths(paths)) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing) && !missing) {
      // A path known to be absent is only warned about and does not reach problems. If the
      // existence check itself fails, the path goes on to load_skills_plugin.
      log.warning("Skills plugin not found: " + path + "; running without its skills");
      continue;
    }
    try {
      plugins.push_back(load_skills_plugin(path));
      const SkillsPlugin& loaded = plugins.back();
      log.info("Skills plugin " + loaded.name + " loaded from " + path + " (" + std::to_string(loaded.commands.size()) +
               " command types, built against " + (loaded.build.empty() ? "an unknown release" : loaded.build) + ")");
    } catch (const SkillsLoadError& e) {
      // The robot stays visible to the Gateway, without this plugin's skills.
      const std::string line = std::string(e.what()) + "; running without its skills";
      log.error(line);
      if (problems) problems->push_back(line);
    }
  }
  return plugins;
}

// Collects every clash before throwing, so one error reports them all.
void check_command_types(const std::vector<SkillsPlugin>& plugins) {
  std::map<std::string_view, const SkillsPlugin*> owners;
  std::vector<std::string> clashes;
  const auto named = [](const SkillsPlugin& plugin) {
    return plugin.path.empty() ? plugin.name : plugin.name + " (" + plugin.path + ")";
  };
  for (const SkillsPlugin& plugin : plugins) {
    for (const skills::CommandSpec& command : plugin.commands) {
      // emplace keeps the first owner: if A, B and C declare one type, the clashes are A with B
      // and A with C. A plugin that repeats its own type clashes with itself.
      const auto [it, inserted] = owners.emplace(command.type, &plugin);
      if (inserted) continue;
      clashes.push_back("setting SKILLS_LIBRARY: the plugins " + named(*it->second) + " and " + named(plugin) +
                        " both declare the command type \"" + std::string(command.type) + "\"");
    }
  }
  if (!clashes.empty()) throw SettingError(std::move(clashes));
}

// Resolves against the executable's directory, not the working directory. Empty text on failure
// makes load_skills load nothing.
std::string default_skills_library() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (executable.parent_path() / HALVANE_DEFAULT_SKILLS_LIBRARY).string();
}

}  // namespace halvane_ros2_bridge
