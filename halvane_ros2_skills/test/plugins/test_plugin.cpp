// A skills plugin reduced to what the loader looks at; its variants differ by one
// compile definition each.
#include <stdexcept>

#include <boost/json/object.hpp>

#include "halvane_ros2_bridge/bridge/skills_api.hpp"

namespace {

// Counters the test reads back through the plugin's own exports.
int setup_calls = 0;
int captures = 0;

boost::asio::awaitable<boost::json::value> answer(boost::json::object& message) {
  co_return boost::json::object{{"plugin", TEST_PLUGIN_NAME}, {"message", message}};
}

// A coroutine cannot have C linkage (its parts would share one unmangled name).
boost::asio::awaitable<void> nothing_to_upload() { co_return; }

}  // namespace

extern "C" {

#ifdef TEST_PLUGIN_UNRESOLVED
// Declared, defined nowhere: an immediate-binding dlopen must refuse the plugin.
void halvane_test_symbol_nobody_defines();
#endif

boost::asio::awaitable<boost::json::value> halvane_skills_handle_command(boost::json::object& message) {
#ifdef TEST_PLUGIN_UNRESOLVED
  halvane_test_symbol_nobody_defines();
#endif
  return answer(message);
}

bool halvane_skills_should_capture_keyframe() { return true; }

#ifndef TEST_PLUGIN_WITHOUT_CAPTURE
void halvane_skills_capture_keyframe() { ++captures; }
#endif

boost::asio::awaitable<void> halvane_skills_maybe_upload_keyframe_batch() { return nothing_to_upload(); }

void halvane_skills_setup() {
#ifdef TEST_PLUGIN_SETUP_THROWS
  throw std::runtime_error("no robot here");
#endif
  ++setup_calls;
}

int halvane_test_setup_calls() { return setup_calls; }
int halvane_test_captures() { return captures; }

}  // extern "C"
