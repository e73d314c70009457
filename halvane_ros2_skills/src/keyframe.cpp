/*
 * Collects camera keyframes in memory and uploads them through the host's service request once a
 * batch is full. A caller asks due() with a steady clock time, then calls capture(), and awaits
 * maybe_upload() to send what has gathered. The captures and the upload share batch_, which the
 * upload empties before it waits. The steady clock spaces the captures, while each keyframe
 * carries a wall clock timestamp.
 */
#include "halvane_ros2_skills/keyframe.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <boost/json/array.hpp>

#include "halvane_ros2_bridge/wire/base64.hpp"
#include "halvane_ros2_bridge/wire/timestamp.hpp"

namespace halvane_ros2_skills::keyframe {

namespace {

namespace json = boost::json;
// Position and orientation of the robot; null while it has reported none.
json::value pose_of(const halvane_ros2_bridge::skills::RobotState& state) {
  if (state.simulated) return nullptr;
  return json::object{{"position", json::object{{"x", state.x}, {"y", state.y}}},
                      {"orientation", json::object{{"yaw", state.yaw}}}};
}

bool is_error(const json::object& result) {
  // A result with no status, or with one that is not text, counts as a success.
  const json::value* status = result.if_contains("status");
  return status != nullptr && status->is_string() && status->get_string() == "error";
}

std::string message_of(const json::object& result) {
  const json::value* message = result.if_contains("message");
  if (message != nullptr && message->is_string()) return std::string(message->get_string());
  return "no message";
}

}  // namespace

std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool KeyframeBatch::due(std::int64_t now_ms) const {
  if (!host_.keyframe_capture()) return false;
  // Before the first capture there is no last time, so one is due at once. After a capture at 7000
  // the next is due from 7000 + capture_period_ms on.
  return !last_capture_ms_ || now_ms - *last_capture_ms_ >= capture_period_ms;
}

void KeyframeBatch::capture(std::int64_t now_ms) {
  const halvane_ros2_bridge::skills::RobotState state = host_.robot_state();
  // Leaving here keeps last_capture_ms_ as it was, so a missing or empty image does not use up a
  // period.
  if (!state.camera_frame || state.camera_frame->empty()) return;

  std::string encoded;
  halvane_ros2_bridge::wire::append_base64(encoded, *state.camera_frame);
  batch_.push_back(json::object{
      {"timestamp", halvane_ros2_bridge::wire::wall_clock_ms()},
      {"pose", pose_of(state)},
      {"image_base64", encoded},
  });
  last_capture_ms_ = now_ms;
}

boost::asio::awaitable<void> KeyframeBatch::maybe_upload() {
  if (batch_.size() < batch_size) co_return;

  // Taken out before the wait, so captures during the upload start the next batch.
  std::vector<json::object> batch = std::exchange(batch_, {});
  json::array keyframes;
  keyframes.reserve(batch.size());
  for (json::object& keyframe : batch) keyframes.emplace_back(std::move(keyframe));
  // Counted now, because the array is moved into the request below.
  const auto count = static_cast<std::int64_t>(keyframes.size());

  json::object request{{"service", "keyframe_batch"}, {"keyframes", std::move(keyframes)}};
  const json::object result = co_await host_.send_service_request(request);
  // The batch has already left batch_, so a failed upload loses its keyframes and uploaded_ stays
  // as it was.
  if (is_error(result)) {
    host_.log(halvane_ros2_bridge::LogLevel::warning, "Keyframe batch upload failed: " + message_of(result));
    co_return;
  }
  uploaded_ += count;
}

}  // namespace halvane_ros2_skills::keyframe
