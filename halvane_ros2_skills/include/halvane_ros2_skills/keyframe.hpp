#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

// Keyframe capture: while capture is on, one camera image with the robot's pose about once
// a second, uploaded to the Gateway in batches ("keyframe_batch" service requests).
namespace halvane_ros2_skills::keyframe {

// A batch is uploaded once it holds this many keyframes.
inline constexpr std::size_t batch_size = 5;
inline constexpr std::int64_t capture_period_ms = 1000;

// The keyframes captured and not yet uploaded, and how many the Gateway has accepted. The
// plugin keeps one (plugin_batch()) behind the three hooks; event-loop thread only.
class KeyframeBatch {
 public:
  // True when capture is on (Config::_kf_capture_active) and no capture was made in the
  // period before `now_ms` (steady clock).
  bool due(std::int64_t now_ms) const;
  // Adds the cached camera image and pose, taken at `now_ms`; nothing when no image is cached.
  void capture(std::int64_t now_ms);
  // Uploads the batch once it is full; keyframes the Gateway accepted are counted. A failed
  // upload drops that batch with a warning.
  boost::asio::awaitable<void> maybe_upload();

  // Captured and not yet uploaded: {"timestamp", "pose", "image_base64"} each.
  const std::vector<boost::json::object>& keyframes() const noexcept { return batch_; }
  std::int64_t uploaded() const noexcept { return uploaded_; }

 private:
  std::vector<boost::json::object> batch_;
  std::optional<std::int64_t> last_capture_ms_;
  std::int64_t uploaded_ = 0;
};

// The plugin's own batch: its state lives in the plugin, for the life of the process.
KeyframeBatch& plugin_batch();

// The keyframe hooks, on the plugin's batch and the steady clock.
bool _should_capture_keyframe();
void _capture_keyframe();
boost::asio::awaitable<void> _maybe_upload_keyframe_batch();

}  // namespace halvane_ros2_skills::keyframe
