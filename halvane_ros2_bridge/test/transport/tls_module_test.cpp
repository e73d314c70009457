#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "transport/tls_module.hpp"

namespace {

using halvane_ros2_bridge::transport::ConnectionError;
using halvane_ros2_bridge::transport::load_tls_module;
using halvane_ros2_bridge::transport::load_tls_module_at;

std::string failure_of(const std::string& path) {
  try {
    load_tls_module_at(path);
  } catch (const ConnectionError& e) {
    return e.what();
  }
  // Matches none of the expected texts, so a load that wrongly succeeds fails the comparisons.
  return "(loaded)";
}

TEST(TlsModule, IsFoundBesideTheLibrary) { EXPECT_NE(load_tls_module().open, nullptr); }

// What an operator sees when the module is missing or is no module of ours.
TEST(TlsModule, AMissingOrForeignModuleFailsTheConnectionWithWhatIsWrong) {
  const auto dir = std::filesystem::temp_directory_path() / ("tls-module-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string text_file = (dir / "not-a-library.so").string();
  std::ofstream(text_file) << "text";
  // dladdr supplies the path of an object already loaded in this process, so opening it works and
  // only the symbol lookup can fail.
  Dl_info libc{};
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&::getpid), &libc), 0);

  const std::string missing = failure_of((dir / "absent.so").string());
  EXPECT_TRUE(missing.starts_with("wss:// needs the TLS module: ")) << missing;
  EXPECT_NE(missing.find("absent.so"), std::string::npos) << missing;
  const std::string not_elf = failure_of(text_file);
  EXPECT_TRUE(not_elf.starts_with("wss:// needs the TLS module: ")) << not_elf;
  EXPECT_NE(not_elf.find("not-a-library.so"), std::string::npos) << not_elf;
  EXPECT_EQ(failure_of(libc.dli_fname),
            std::string("wss:// needs the TLS module: ") + libc.dli_fname + " has no halvane_bridge_tls_module");
  std::filesystem::remove_all(dir);
}

}  // namespace
