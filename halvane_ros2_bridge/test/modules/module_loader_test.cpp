#include <string>

#include <gtest/gtest.h>

#include "modules/module_loader.hpp"
#include "robot/ros2_module.hpp"

namespace {

namespace modules = halvane_ros2_bridge::modules;
using halvane_ros2_bridge::ros2_node::ros2_module_entry;
using halvane_ros2_bridge::ros2_node::Ros2Module;

std::string failure_of(const std::string& path, const char* entry, const std::string& build) {
  try {
    modules::open_module_at(path, entry, build);
  } catch (const modules::ModuleError& e) {
    return e.what();
  }
  return "(opened)";
}

TEST(Modules, TheRos2ModuleOfThisBuildOpens) {
  const void* table = modules::open_module_at(HALVANE_ROS2_MODULE_FILE, ros2_module_entry, HALVANE_MODULE_BUILD);
  ASSERT_NE(table, nullptr);
  const auto& module = *static_cast<const Ros2Module*>(table);
  EXPECT_EQ(std::string(module.build), HALVANE_MODULE_BUILD);
  EXPECT_NE(module.spin, nullptr);
}

// A module left from another build, of this version too, or a library that is no module of
// ours, is refused and says what it is.
TEST(Modules, AModuleOfAnotherBuildOrWithoutTheEntryPointIsRefused) {
  const std::string path = HALVANE_ROS2_MODULE_FILE;
  const std::string build = HALVANE_MODULE_BUILD;
  const std::string same_version = build.substr(0, build.find('+'));
  ASSERT_NE(same_version, build);  // the build names more than the version
  for (const std::string& other : {std::string("0.0.9"), same_version, same_version + "+000000000000"}) {
    EXPECT_EQ(failure_of(path, ros2_module_entry, other), path + " is from build " + build + ", not " + other);
  }
  EXPECT_EQ(failure_of(path, "no_such_entry", HALVANE_MODULE_BUILD), path + " has no no_such_entry");
  EXPECT_EQ(failure_of(path, ros2_module_entry, HALVANE_MODULE_BUILD), "(opened)");
}

}  // namespace
