#include "halvane_ros2_bridge/bridge/skills_loader.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_bridge/robot/config.hpp"
#include "halvane_test_support/fifo.hpp"
#include "halvane_test_support/run_bounded.hpp"

namespace halvane_ros2_bridge {
namespace {

using halvane_test_support::run_bounded;
namespace json = boost::json;

// A counter exported by an already loaded test plugin.
int plugin_counter(const char* path, const char* name) {
  void* library = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return -1;
  auto* counter = reinterpret_cast<int (*)()>(::dlsym(library, name));
  const int value = counter ? counter() : -1;
  ::dlclose(library);  // only drops the reference taken just now
  return value;
}

bool all_absent(const Skills& skills) {
  return !skills.handle_command && !skills.should_capture_keyframe && !skills.capture_keyframe &&
         !skills.maybe_upload_keyframe_batch;
}

std::vector<std::string> lines_logged_by(const std::function<void()>& body) {
  std::vector<std::string> lines;
  Config::shared().log.set_sink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  body();
  Config::shared().log.set_sink(nullptr);
  return lines;
}

TEST(SkillsLoader, NoPluginNamedGivesNoSkillsSilently) {
  Skills skills;
  EXPECT_TRUE(lines_logged_by([&] { skills = load_skills(""); }).empty());
  EXPECT_TRUE(all_absent(skills));
}

TEST(SkillsLoader, MissingFileGivesNoSkillsAndOneWarning) {
  Skills skills;
  const auto lines = lines_logged_by([&] { skills = load_skills("/nonexistent/libhalvane_ros2_skills.so"); });
  EXPECT_FALSE(skills.present());
  EXPECT_TRUE(all_absent(skills));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(
                " WARNING Skills plugin not found: /nonexistent/libhalvane_ros2_skills.so; running without skills"),
            std::string::npos)
      << lines[0];
}

struct UnusableCase {
  const char* name;
  std::string path;
  const char* reason;  // in the loader's words
};
void PrintTo(const UnusableCase& test_case, std::ostream* out) { *out << test_case.name; }

class SkillsLoaderUnusable : public ::testing::TestWithParam<UnusableCase> {};

// A plugin that is there but cannot be used must stop start-up, not pass for "no skills".
TEST_P(SkillsLoaderUnusable, IsAStartUpFailureNamingThePathAndTheReason) {
  try {
    load_skills(GetParam().path);
    FAIL() << "expected SkillsLoadError";
  } catch (const SkillsLoadError& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with("skills plugin " + GetParam().path + " ")) << what;
    EXPECT_NE(what.find(GetParam().reason), std::string::npos) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, SkillsLoaderUnusable,
    ::testing::Values(UnusableCase{"lacking_one_keyframe_symbol", TEST_PLUGIN_WITHOUT_CAPTURE,
                                   "lacks halvane_skills_capture_keyframe: "},
                      UnusableCase{"unresolved_dependency_symbol", TEST_PLUGIN_UNRESOLVED, "undefined symbol"},
                      UnusableCase{"not_a_shared_library", __FILE__, "cannot be opened: "},
                      UnusableCase{"a_directory", "/", "cannot be opened: "}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(SkillsLoader, AFifoIsAPluginThatCannotBeOpenedAndIsNotWaitedOn) {
  const halvane_test_support::Fifo fifo;
  std::string what;
  const bool returned = fifo.returns_within(
      [&] {
        try {
          load_skills(fifo.path());
        } catch (const SkillsLoadError& e) {
          what = e.what();
        }
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(returned) << "the loader waited on the FIFO";
  EXPECT_EQ(what, "skills plugin " + fifo.path() + " cannot be opened: not a regular file");
}

TEST(SkillsLoader, LacksOneSymbolWithoutRunningItsSetUp) {
  EXPECT_THROW(load_skills(TEST_PLUGIN_WITHOUT_CAPTURE), SkillsLoadError);
  // Closed again (-1), unless the loader keeps it mapped; never set up either way.
  EXPECT_LE(plugin_counter(TEST_PLUGIN_WITHOUT_CAPTURE, "halvane_test_setup_calls"), 0);
}

TEST(SkillsLoader, CompletePluginGivesAllFourBoundToItsExports) {
  const Skills skills = load_skills(TEST_PLUGIN_COMPLETE);
  ASSERT_TRUE(skills.present());
  ASSERT_TRUE(skills.should_capture_keyframe && skills.capture_keyframe && skills.maybe_upload_keyframe_batch);
  EXPECT_EQ(plugin_counter(TEST_PLUGIN_COMPLETE, "halvane_test_setup_calls"), 1);

  json::object message = json::parse(R"({"type": "command", "data": {"command_type": "X"}})").as_object();
  EXPECT_EQ(run_bounded(skills.handle_command(message)),
            json::parse(R"({"plugin": "test_plugin_complete",
                            "message": {"type": "command", "data": {"command_type": "X"}}})"));
  EXPECT_TRUE(skills.should_capture_keyframe());
  skills.capture_keyframe();
  EXPECT_EQ(plugin_counter(TEST_PLUGIN_COMPLETE, "halvane_test_captures"), 1);
  EXPECT_NO_THROW(run_bounded(skills.maybe_upload_keyframe_batch()));
}

TEST(SkillsLoader, SetUpThatThrowsIsAStartUpFailure) {
  try {
    load_skills(TEST_PLUGIN_SETUP_THROWS);
    FAIL() << "expected SkillsSetupError";
  } catch (const SkillsSetupError& e) {
    EXPECT_STREQ(e.what(), "skills set-up failed: no robot here");
  }
}

TEST(SkillsLoader, DefaultLibraryIsTheOneBuiltBesideTheExecutable) {
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(default_skills_library(),
            (executable.parent_path() / ".." / HALVANE_LIBDIR / "halvane_ros2_bridge" / "libhalvane_ros2_skills.so").string());
  // In the build tree that is the sample plugin, where an install puts it too.
  EXPECT_TRUE(std::filesystem::equivalent(default_skills_library(), INSTALLED_SKILLS_PLUGIN));
}

TEST(SkillsLoader, SetUpThatThrowsFailsEveryAttempt) {
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_THROW(load_skills(TEST_PLUGIN_SETUP_THROWS), SkillsSetupError);
}

TEST(SkillsCollaborators, BoundWithTheNamedPluginWhoseSetUpRunsOnce) {
  // As for two bridges, one after the other, in one process.
  const auto first = Collaborators::bind(TEST_PLUGIN_COMPLETE);
  const auto second = Collaborators::bind(TEST_PLUGIN_COMPLETE);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->skills.present());
  EXPECT_TRUE(second->skills.present());
  EXPECT_TRUE(first->spin_thread);
  EXPECT_TRUE(first->get_sim_data(3).is_object());
  EXPECT_TRUE(first->get_ros2_data().is_null());
  EXPECT_EQ(plugin_counter(TEST_PLUGIN_COMPLETE, "halvane_test_setup_calls"), 1);
}

TEST(SkillsCollaborators, MissingSkillsLeaveTheRobotSideBound) {
  const auto collaborators = Collaborators::bind("/nonexistent/skills.so");
  EXPECT_FALSE(collaborators->skills.present());
  EXPECT_TRUE(collaborators->spin_thread && collaborators->get_ros2_data && collaborators->get_sim_data);
}

}  // namespace
}  // namespace halvane_ros2_bridge
