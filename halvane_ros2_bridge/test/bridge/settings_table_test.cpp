// The table of settings: the README shows it as it is, and each row is whole.
//
// When the README's table differs, refresh it from the table:
//   cmake --build build --target halvane-settings-table && build/bin/halvane-settings-table --update README.md
#include "settings_doc.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "halvane_ros2_bridge/bridge/settings.hpp"

namespace {

using halvane_ros2_bridge::Settings;
using halvane_ros2_bridge::settings_table;
namespace tools = halvane_ros2_bridge::tools;

std::string read_readme() {
  std::ifstream in(HALVANE_README, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsTable, TheReadmeShowsTheTableAsItIs) {
  const std::string readme = read_readme();
  ASSERT_FALSE(readme.empty()) << HALVANE_README;
  const std::string expected = tools::settings_markdown();
  EXPECT_EQ(std::string(tools::settings_table_in(readme)), expected)
      << "README.md's table of settings is not the table in src/bridge/settings.cpp. Refresh it with\n"
         "  cmake --build build --target halvane-settings-table && build/bin/halvane-settings-table --update README.md\n"
         "or put these rows in its place:\n"
      << expected;
}

TEST(SettingsTable, UpdatingTheReadmeReplacesItsTableAlone) {
  const std::string readme = "# Title\n\n| Variable | Default | Meaning |\n|---|---|---|\n| `OLD` | `1` | gone |\n\nAfter.\n";
  EXPECT_EQ(tools::with_settings_table(readme), "# Title\n\n" + tools::settings_markdown() + "\nAfter.\n");
  EXPECT_THROW(tools::with_settings_table("# No table\n"), std::runtime_error);
}

TEST(SettingsTable, EachSettingHasANameOnceAHelpAndADefault) {
  std::set<std::string> names;
  for (const auto& row : settings_table()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second);
    ASSERT_NE(row.help, nullptr);
    EXPECT_EQ(std::string(row.help).find('\n'), std::string::npos);
    // A default is a value that is read like any other, or a text that says what applies.
    EXPECT_NE(row.value == nullptr, row.unset == nullptr);
    if (row.value) {
      EXPECT_NE(row.read, nullptr);
    }
    EXPECT_FALSE(row.bridge_text && !row.read);
  }
}

TEST(SettingsTable, DefaultsAreTheTablesValuesRead) {
  // Each row's value, set in the environment, gives what a Settings holds by default.
  const Settings defaults;
  const Settings read = Settings::optional_from_lookup([](const char* name) -> std::optional<std::string> {
    for (const auto& row : settings_table())
      if (row.value && std::string(row.name) == name) return std::string(row.value);
    return std::nullopt;
  });
  EXPECT_EQ(read.MODE, "rclpy");  // a bridge text: optional_from_lookup leaves it at its default
  EXPECT_EQ(read.INTERVAL, defaults.INTERVAL);
  EXPECT_EQ(read.ROTATION_SCALE, defaults.ROTATION_SCALE);
  EXPECT_EQ(read.MAX_CONTEXT_BYTES, defaults.MAX_CONTEXT_BYTES);
  EXPECT_EQ(read.CAMERA_TOPIC, defaults.CAMERA_TOPIC);
  EXPECT_EQ(read.LOG_LEVEL, defaults.LOG_LEVEL);
  EXPECT_EQ(defaults.ROTATION_SCALE, boost::json::value(1.0));
  EXPECT_EQ(defaults.LOG_LEVEL, halvane_ros2_bridge::LogLevel::info);
  EXPECT_EQ(defaults.SKILLS_LIBRARY, "");
  EXPECT_EQ(defaults.CAMERA_RAW_TOPIC, "");
}

}  // namespace
