#include <dlfcn.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "halvane_ros2_bridge/robot/shared_state.hpp"

// Each module takes what it calls of the library from the process, and in one that holds the
// public library that is only what the library exports: a module opened here with every
// symbol bound at once (RTLD_NOW) finds all it needs, as in an installed bridge.
namespace {

struct ModuleCase {
  const char* path;
  const char* entry;
};
void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.entry; }

class PublicLibrary : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(PublicLibrary, OpensTheModuleWithEverySymbolItNeeds) {
  const halvane_ros2_bridge::SharedState state;  // the public library is this process's
  ASSERT_TRUE(state.get_cache("none") == std::nullopt);
  void* handle = dlopen(GetParam().path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const auto entry = reinterpret_cast<const void* (*)()>(dlsym(handle, GetParam().entry));
  ASSERT_NE(entry, nullptr) << dlerror();
  EXPECT_EQ(std::string(*static_cast<const char* const*>(entry())), HALVANE_MODULE_BUILD);
}

INSTANTIATE_TEST_SUITE_P(Modules, PublicLibrary,
                         ::testing::Values(ModuleCase{HALVANE_ROS2_MODULE_FILE, "halvane_bridge_ros2_module"},
                                           ModuleCase{HALVANE_TLS_MODULE_FILE, "halvane_bridge_tls_module"}),
                         [](const auto& param_info) { return param_info.index == 0 ? "Ros2" : "Tls"; });

}  // namespace
