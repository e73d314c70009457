// The plugin's exports, resolved by the bridge with dlsym. Thin wrappers: a coroutine cannot
// have C linkage, and the skills themselves stay ordinary namespaced C++.
#include <type_traits>

#include "halvane_ros2_bridge/bridge/skills_api.hpp"
#include "halvane_ros2_skills/commands.hpp"
#include "halvane_ros2_skills/keyframe.hpp"

extern "C" {

boost::asio::awaitable<boost::json::value> halvane_skills_handle_command(boost::json::object& message) {
  return halvane_ros2_skills::commands::handle_command(message);
}

bool halvane_skills_should_capture_keyframe() { return halvane_ros2_skills::keyframe::_should_capture_keyframe(); }

void halvane_skills_capture_keyframe() { halvane_ros2_skills::keyframe::_capture_keyframe(); }

boost::asio::awaitable<void> halvane_skills_maybe_upload_keyframe_batch() {
  return halvane_ros2_skills::keyframe::_maybe_upload_keyframe_batch();
}

}  // extern "C"

namespace api = halvane_ros2_bridge::skills_api;
static_assert(std::is_same_v<decltype(halvane_skills_handle_command), api::HandleCommand>);
static_assert(std::is_same_v<decltype(halvane_skills_should_capture_keyframe), api::ShouldCaptureKeyframe>);
static_assert(std::is_same_v<decltype(halvane_skills_capture_keyframe), api::CaptureKeyframe>);
static_assert(std::is_same_v<decltype(halvane_skills_maybe_upload_keyframe_batch), api::MaybeUploadKeyframeBatch>);
