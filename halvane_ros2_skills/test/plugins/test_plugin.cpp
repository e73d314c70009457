// A skills plugin reduced to what the loader and the router look at; its variants differ by
// compile definitions: TEST_PLUGIN_NAME, TEST_PLUGIN_TYPE (the one command type it declares)
// and one of the faults below.
#include <memory>
#include <stdexcept>

#include <boost/json/object.hpp>

#include "halvane_ros2_bridge/skills/plugin.hpp"

namespace {

namespace skills = halvane_ros2_bridge::skills;

// How many objects were made, read back through the plugin's own export.
int created = 0;

class TestPlugin final : public skills::Plugin {
 public:
  boost::asio::awaitable<boost::json::value> handle_command(boost::json::object& message) override {
#ifdef TEST_PLUGIN_UNRESOLVED
    halvane_test_symbol_nobody_defines();
#endif
    co_return boost::json::object{{"status", "ok"}, {"plugin", TEST_PLUGIN_NAME}, {"message", message}};
  }
  bool should_capture_keyframe() override { return true; }
  void capture_keyframe() override { ++captures; }

  int captures = 0;

 private:
#ifdef TEST_PLUGIN_UNRESOLVED
  // Declared, defined nowhere: an immediate-binding dlopen must refuse the plugin.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wundefined-internal"
#endif
  static void halvane_test_symbol_nobody_defines();
#endif
};

std::unique_ptr<skills::Plugin> create(skills::Host&) {
#ifdef TEST_PLUGIN_CREATE_THROWS
  throw std::runtime_error("no robot here");
#endif
  ++created;
  return std::make_unique<TestPlugin>();
}

constexpr skills::CommandSpec commands[] = {{.type = TEST_PLUGIN_TYPE, .background = true}};

[[maybe_unused]] constexpr skills::PluginTable table{
#ifdef TEST_PLUGIN_API_VERSION
    .api_version = TEST_PLUGIN_API_VERSION,
#endif
    .name = TEST_PLUGIN_NAME,
    .commands = commands,
    .create = create};

}  // namespace

#ifndef TEST_PLUGIN_WITHOUT_ENTRY
HALVANE_DEFINE_SKILLS_PLUGIN(table)
#endif

extern "C" __attribute__((visibility("default"))) int halvane_test_created() { return created; }
