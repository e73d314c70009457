/*
 * Collects camera images with the robot's pose and uploads them in batches. The hooks at the end
 * act on one shared KeyframeBatch: due() decides by the capture flag and the time since the last
 * capture, capture() copies image and pose out of the shared cache and appends them as a JSON
 * object, and maybe_upload() sends a full batch and counts it if it was accepted.
 */
#include "halvane_ros2_skills/keyframe.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <boost/json/array.hpp>

#include "halvane_ros2_bridge/bridge/ws_client.hpp"
#include "halvane_ros2_bridge/robot/config.hpp"
#include "halvane_ros2_bridge/wire/base64.hpp"
#include "halvane_ros2_bridge/wire/timestamp.hpp"

namespace halvane_ros2_skills::keyframe {

namespace {

namespace json = boost::json;
using halvane_ros2_bridge::Config;
using halvane_ros2_bridge::ImageBytes;
using halvane_ros2_bridge::SensorCache;
namespace cache_key = halvane_ros2_bridge::cache_key;

// Used for spacing captures, so that setting the wall clock neither stalls nor hurries them; the
// timestamp inside a keyframe is wall-clock time.
std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Position and orientation of a status map; null when the robot has reported none.
json::value pose_of(const json::value& status) {
  const json::object* fields = status.if_object();
  if (fields == nullptr) return nullptr;
  json::object pose;
  for (const char* key : {"position", "orientation"}) {
    // A missing part is left out, so a pose may hold just a position; with neither part the result
    // is null.
    if (const json::value* part = fields->if_contains(key)) pose[key] = *part;
  }
  if (pose.empty()) return nullptr;
  return pose;
}

struct Snapshot {
  ImageBytes image;
  json::value pose;
};

// Under the lock only pointer and small-map copies; the image itself is never changed.
Snapshot take_snapshot() {
  // Image and pose are read under one lock, so no cache update can fall between them.
  return Config::shared().read_cache([](const SensorCache& cache) {
    Snapshot snapshot;
    if (const auto frame = cache.find(cache_key::camera_frame); frame != cache.end()) {
      if (const ImageBytes* image = frame->second.image()) snapshot.image = *image;
    }
    if (const auto status = cache.find(cache_key::robot_status); status != cache.end()) {
      if (const json::value* value = status->second.json()) snapshot.pose = pose_of(*value);
    }
    return snapshot;
  });
}

// A result without a text status counts as a success.
bool is_error(const json::object& result) {
  const json::value* status = result.if_contains("status");
  return status != nullptr && status->is_string() && status->get_string() == "error";
}

std::string message_of(const json::object& result) {
  const json::value* message = result.if_contains("message");
  if (message != nullptr && message->is_string()) return std::string(message->get_string());
  return "no message";
}

}  // namespace

bool KeyframeBatch::due(std::int64_t now_ms) const {
  if (!Config::shared()._kf_capture_active) return false;
  // The first capture is due at once. After one at 5000 ms the next is due from 6000 ms on, not at
  // 5999.
  return !last_capture_ms_ || now_ms - *last_capture_ms_ >= capture_period_ms;
}

void KeyframeBatch::capture(std::int64_t now_ms) {
  Snapshot snapshot = take_snapshot();
  // Returns before last_capture_ms_ is set, so a missing image does not use up the period and
  // due() stays true.
  if (!snapshot.image || snapshot.image->empty()) return;

  std::string encoded;
  halvane_ros2_bridge::wire::append_base64(encoded, *snapshot.image);
  batch_.push_back(json::object{
      {"timestamp", halvane_ros2_bridge::wire::wall_clock_ms()},
      {"pose", std::move(snapshot.pose)},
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
  // Counted now, because the array is moved into the request next.
  const auto count = static_cast<std::int64_t>(keyframes.size());

  json::object request{{"service", "keyframe_batch"}, {"keyframes", std::move(keyframes)}};
  const json::object result = co_await halvane_ros2_bridge::_send_service_request(request);
  if (is_error(result)) {
    Config::shared().log.warning("Keyframe batch upload failed: " + message_of(result));
    co_return;
  }
  uploaded_ += count;
}

KeyframeBatch& plugin_batch() {
  static KeyframeBatch batch;
  return batch;
}

bool _should_capture_keyframe() { return plugin_batch().due(steady_ms()); }

void _capture_keyframe() { plugin_batch().capture(steady_ms()); }

// Hands the coroutine on unstarted; it runs when the caller awaits it, and the static batch is
// still alive then.
boost::asio::awaitable<void> _maybe_upload_keyframe_batch() { return plugin_batch().maybe_upload(); }

}  // namespace halvane_ros2_skills::keyframe
