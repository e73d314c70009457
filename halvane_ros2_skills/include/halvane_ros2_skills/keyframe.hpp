#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "halvane_ros2_bridge/skills/plugin.hpp"

// Keyframe capture: while capture is on, one camera image with the robot's pose about once
// a second, uploaded to the Gateway in batches ("keyframe_batch" service requests).
namespace halvane_ros2_skills::keyframe {

// A batch is uploaded once it holds this many keyframes.
inline constexpr std::size_t batch_size = 5;
inline constexpr std::int64_t capture_period_ms = 1000;

// The keyframes captured and not yet uploaded, and how many the Gateway has accepted. The
// plugin's object keeps one behind its three hooks; event-loop thread only.
class KeyframeBatch {
 public:
  explicit KeyframeBatch(halvane_ros2_bridge::skills::Host& host) : host_(host) {}

  // True when capture is on (Host::keyframe_capture) and no capture was made in the period
  // before `now_ms` (steady clock).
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
  halvane_ros2_bridge::skills::Host& host_;
  std::vector<boost::json::object> batch_;
  std::optional<std::int64_t> last_capture_ms_;
  std::int64_t uploaded_ = 0;
};

// The steady clock in milliseconds, the hooks' clock.
std::int64_t steady_ms();

}  // namespace halvane_ros2_skills::keyframe
