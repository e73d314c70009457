/*
 * Tests the route from a colon-separated list of library paths to plugins that can make objects
 * and answer commands. load_skills_plugin takes one path and throws on failure. load_skills takes
 * the list, goes on past what it cannot use and reports through the logger, and
 * Collaborators::bind puts the result beside the robot-side functions. Clashing command types are
 * found by check_command_types, after loading. The plugins are real shared libraries whose paths
 * come in as compile definitions, so libraries loaded by one test may still be in the process for
 * the next.
 */
#include "halvane_ros2_bridge/bridge/skills_loader.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_bridge/bridge/settings.hpp"
#include "halvane_test_support/fifo.hpp"
#include "halvane_test_support/run_bounded.hpp"
#include "test_host.hpp"

namespace halvane_ros2_bridge {
namespace {

using halvane_ros2_skills::test::TestHost;
using halvane_test_support::run_bounded;
namespace json = boost::json;

// How many objects an already loaded test plugin has made.
int plugin_created(const char* path) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process. The counter read is
  // thus that of the copy the loader opened, and the helper never loads one itself.
  void* library = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return -1;
  auto* counter = reinterpret_cast<int (*)()>(::dlsym(library, "halvane_test_created"));
  // -1 stands for "not loaded" or "no counter", which keeps both apart from a loaded plugin that
  // has made 0 objects.
  const int value = counter ? counter() : -1;
  ::dlclose(library);  // only drops the reference taken just now
  return value;
}

// A logger whose lines the test reads ("LEVEL message", timestamps cut off).
struct CapturedLog {
  // The sink holds this object's address, so a CapturedLog has to stay where it was made; a copy's
  // log would still write into the first one's lines.
  CapturedLog() {
    log.set_sink([this](LogLevel, std::string_view line) {
      // Cuts through the first space, so "<time> INFO x" becomes "INFO x". Without a space, find
      // gives npos, npos + 1 wraps to 0 and the whole line is kept.
      std::string text(line.substr(line.find(' ') + 1));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines.push_back(std::move(text));
    });
  }
  Logger log;
  std::vector<std::string> lines;
};

std::vector<std::string> names_of(const std::vector<SkillsPlugin>& plugins) {
  std::vector<std::string> names;
  for (const auto& plugin : plugins) names.push_back(plugin.name);
  return names;
}

TEST(SkillsLoader, NoPluginNamedGivesNoSkillsSilently) {
  // Both an empty list and one of nothing but separators count as naming no plugin, which is not
  // worth a log line.
  CapturedLog captured;
  EXPECT_TRUE(load_skills("", captured.log).empty());
  EXPECT_TRUE(load_skills("::", captured.log).empty());
  EXPECT_TRUE(captured.lines.empty());
}

TEST(SkillsLoader, MissingFileIsLeftOutWithOneWarning) {
  CapturedLog captured;
  // The missing path comes first, so the second plugin shows that loading goes on after it. The
  // log keeps the same order: the warning, then the INFO line.
  const auto plugins = load_skills("/nonexistent/libhalvane_ros2_skills.so:" TEST_PLUGIN_COMPLETE, captured.log);
  EXPECT_EQ(names_of(plugins), std::vector<std::string>{"test_plugin_complete"});
  ASSERT_EQ(captured.lines.size(), 2u);
  EXPECT_EQ(captured.lines[0],
            "WARNING Skills plugin not found: /nonexistent/libhalvane_ros2_skills.so; running without its skills");
  EXPECT_TRUE(captured.lines[1].starts_with("INFO Skills plugin test_plugin_complete loaded from "))
      << captured.lines[1];
}

TEST(SkillsLoader, SeveralPluginsInTheirOrderWithTheirTypes) {
  CapturedLog captured;
  // The trailing colon leaves an empty last entry, which must add neither a plugin nor a failure.
  const auto plugins = load_skills(TEST_PLUGIN_SECOND ":" TEST_PLUGIN_COMPLETE ":", captured.log);
  ASSERT_EQ(names_of(plugins), (std::vector<std::string>{"test_plugin_second", "test_plugin_complete"}));
  ASSERT_EQ(plugins[0].commands.size(), 1u);
  EXPECT_EQ(plugins[0].commands[0].type, "TEST_B");
  EXPECT_TRUE(plugins[0].commands[0].background);
  EXPECT_EQ(plugins[0].path, TEST_PLUGIN_SECOND);
  EXPECT_NO_THROW(check_command_types(plugins));
}

struct UnusableCase {
  const char* name;
  // Must hold no colon, as the test also passes it inside a list that is split there.
  std::string path;
  const char* reason;  // in the loader's words
};
// Found by GoogleTest through the argument's namespace; it prints the case name in failure output
// in place of the object's raw bytes.
void PrintTo(const UnusableCase& test_case, std::ostream* out) { *out << test_case.name; }

class SkillsLoaderUnusable : public ::testing::TestWithParam<UnusableCase> {};

// A plugin that is there but cannot be used is left out with an error line that names the
// path and the reason; the bridge runs on, with the other plugins.
TEST_P(SkillsLoaderUnusable, IsLeftOutWithAnErrorNamingThePathAndTheReason) {
  // First the single-plugin call, which throws; below, the same path in a list, where the failure
  // becomes a log line and an entry in problems.
  try {
    load_skills_plugin(GetParam().path);
    FAIL() << "expected SkillsLoadError";
  } catch (const SkillsLoadError& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with("skills plugin " + GetParam().path + " ")) << what;
    EXPECT_NE(what.find(GetParam().reason), std::string::npos) << what;
  }

  CapturedLog captured;
  std::vector<std::string> problems;
  const auto plugins = load_skills(GetParam().path + ":" + TEST_PLUGIN_COMPLETE, captured.log, &problems);
  EXPECT_EQ(names_of(plugins), std::vector<std::string>{"test_plugin_complete"});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("skills plugin " + GetParam().path + " ")) << problems[0];
  // This ending is added for the list form, where the bridge runs on; the text before it starts as
  // the exception's does.
  EXPECT_TRUE(problems[0].ends_with("; running without its skills")) << problems[0];
  ASSERT_FALSE(captured.lines.empty());
  // Logged as ERROR, unlike a missing file, which gets a WARNING.
  EXPECT_EQ(captured.lines[0], "ERROR " + problems[0]);
}

// Each case fails at a different point: entry point lookup, version comparison, symbol binding,
// and opening something that is no library. __FILE__ serves as a regular file with the wrong
// content.
INSTANTIATE_TEST_SUITE_P(Plugins, SkillsLoaderUnusable,
                         ::testing::Values(UnusableCase{"lacking_the_entry_point", TEST_PLUGIN_WITHOUT_ENTRY,
                                                        "lacks halvane_skills_plugin: "},
                                           UnusableCase{"another_api_version", TEST_PLUGIN_OTHER_VERSION,
                                                        "is for skills API 2, this bridge speaks 1"},
                                           UnusableCase{"unresolved_dependency_symbol", TEST_PLUGIN_UNRESOLVED,
                                                        "undefined symbol"},
                                           UnusableCase{"not_a_shared_library", __FILE__, "cannot be opened: "},
                                           UnusableCase{"a_directory", "/", "cannot be opened: "}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(SkillsLoader, AFifoIsAPluginThatCannotBeOpenedAndIsNotWaitedOn) {
  // Opening a FIFO for reading blocks until a writer comes, so the loader has to look at the file
  // type before it opens the path. The time limit turns a hang into a failed check.
  const halvane_test_support::Fifo fifo;
  std::string what;
  const bool returned = fifo.returns_within(
      [&] {
        try {
          load_skills_plugin(fifo.path());
        } catch (const SkillsLoadError& e) {
          what = e.what();
        }
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(returned) << "the loader waited on the FIFO";
  EXPECT_EQ(what, "skills plugin " + fifo.path() + " cannot be opened: not a regular file");
}

TEST(SkillsLoader, TwoPluginsThatDeclareOneTypeAreASettingErrorNamingBoth) {
  CapturedLog captured;
  // Both plugins load, since each is usable alone; the clash shows only when the whole list is
  // compared.
  const auto plugins = load_skills(TEST_PLUGIN_COMPLETE ":" TEST_PLUGIN_SAME_TYPE, captured.log);
  ASSERT_EQ(plugins.size(), 2u);
  try {
    check_command_types(plugins);
    FAIL() << "expected SettingError";
  } catch (const SettingError& e) {
    EXPECT_EQ(std::string(e.what()),
              "setting SKILLS_LIBRARY: the plugins test_plugin_complete (" TEST_PLUGIN_COMPLETE
              ") and test_plugin_same_type (" TEST_PLUGIN_SAME_TYPE ") both declare the command type \"TEST_A\"");
  }
}

TEST(SkillsLoader, CompletePluginMakesObjectsThatAnswer) {
  const SkillsPlugin plugin = load_skills_plugin(TEST_PLUGIN_COMPLETE);
  // Other tests in this process may have made objects from the same library, so only the
  // difference counts.
  const int before = plugin_created(TEST_PLUGIN_COMPLETE);
  TestHost host;
  const auto made = plugin.create(host);
  ASSERT_TRUE(made);
  EXPECT_EQ(plugin_created(TEST_PLUGIN_COMPLETE), before + 1);

  // handle_command takes the message by reference and its coroutine runs later, so the message
  // needs a name and must live until run_bounded returns.
  json::object message = json::parse(R"({"type": "command", "data": {"command_type": "TEST_A"}})").as_object();
  EXPECT_EQ(run_bounded(made->handle_command(message)),
            json::parse(R"({"status": "ok", "plugin": "test_plugin_complete",
                            "message": {"type": "command", "data": {"command_type": "TEST_A"}}})"));
  EXPECT_TRUE(made->should_capture_keyframe());
  made->capture_keyframe();
  // TestPlugin does not override this one, so the call runs the base class's default.
  EXPECT_NO_THROW(run_bounded(made->maybe_upload_keyframe_batch()));
}

TEST(SkillsLoader, DefaultLibraryIsTheOneBuiltBesideTheExecutable) {
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
  // Compared as text, with the ".." left in: an executable in /x/bin gives /x/bin/../ and so on,
  // not the shortened path.
  EXPECT_EQ(default_skills_library(),
            (executable.parent_path() / ".." / HALVANE_LIBDIR / "halvane_ros2_bridge" / "libhalvane_ros2_skills.so")
                .string());
  // In the build tree that is the sample plugin, where an install puts it too.
  EXPECT_TRUE(std::filesystem::equivalent(default_skills_library(), INSTALLED_SKILLS_PLUGIN));
}

TEST(SkillsCollaborators, BoundWithTheNamedPlugins) {
  // As for two bridges, one after the other, in one process.
  Logger log;
  const auto first = Collaborators::bind(TEST_PLUGIN_COMPLETE ":" TEST_PLUGIN_SECOND, {}, log);
  // Bound while the first is still alive, with a library both share; each must keep its own list
  // of plugins.
  const auto second = Collaborators::bind(TEST_PLUGIN_COMPLETE, {}, log);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(names_of(first->skills), (std::vector<std::string>{"test_plugin_complete", "test_plugin_second"}));
  EXPECT_EQ(names_of(second->skills), std::vector<std::string>{"test_plugin_complete"});
  EXPECT_TRUE(first->spin_thread);
  EXPECT_TRUE(first->get_sim_data(3).is_object());
}

TEST(SkillsCollaborators, UnusableSkillsLeaveTheRobotSideBoundAndSayWhy) {
  Logger log;
  const auto collaborators = Collaborators::bind("/nonexistent/skills.so:" TEST_PLUGIN_OTHER_VERSION, {}, log);
  EXPECT_TRUE(collaborators->skills.empty());
  // Two paths fail but only one problem is recorded: a missing file is just warned about, while a
  // wrong API version counts as a problem.
  ASSERT_EQ(collaborators->skills_problems.size(), 1u);
  EXPECT_NE(collaborators->skills_problems[0].find("is for skills API 2"), std::string::npos);
  EXPECT_TRUE(collaborators->spin_thread && collaborators->get_ros2_data && collaborators->get_sim_data);
}

TEST(SkillsCollaborators, TwoPluginsOfOneTypeStopTheBinding) {
  Logger log;
  // bind runs the type check itself, so a clash stops it, whereas an unusable plugin does not.
  EXPECT_THROW(Collaborators::bind(TEST_PLUGIN_COMPLETE ":" TEST_PLUGIN_SAME_TYPE, {}, log), SettingError);
}

}  // namespace
}  // namespace halvane_ros2_bridge
