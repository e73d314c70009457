#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace halvane_ros2_bridge {

// The bytes of one camera image. Never changed once published, so a reader under the
// lock only copies the pointer.
using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One entry of the ROS 2 sensor cache: a JSON value (switches, numbers, texts, maps) or an
// image. Numbers are 64-bit on every target.
class CacheValue {
 public:
  CacheValue() = default;
  // Implicit by design: a cache entry is set from either kind of value as it stands.
  CacheValue(boost::json::value value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  CacheValue(ImageBytes image) : value_(std::move(image)) {}          // NOLINT(google-explicit-constructor)

  const boost::json::value* json() const noexcept { return std::get_if<boost::json::value>(&value_); }
  const ImageBytes* image() const noexcept { return std::get_if<ImageBytes>(&value_); }

  // The truth test; an image is true when it holds at least one byte.
  bool is_true() const noexcept;

 private:
  std::variant<boost::json::value, ImageBytes> value_;
};

// A bridge's cache is its SharedState's, behind its lock.
using SensorCache = std::map<std::string, CacheValue, std::less<>>;

// Keys of the cache that the bridge and the skills share.
namespace cache_key {
inline constexpr const char* camera_stream = "camera_stream";
inline constexpr const char* camera_stream_fps = "camera_stream_fps";
inline constexpr const char* camera_frame = "camera_frame";
inline constexpr const char* keyframe_capture = "keyframe_capture";  // the camera also runs for keyframes
// What the ROS 2 node keeps current, and get_ros2_data puts together:
inline constexpr const char* robot_status = "robot_status";    // map: pose and velocities from odometry
inline constexpr const char* odometry_time = "odometry_time";  // when it came: steady-clock milliseconds
inline constexpr const char* battery = "battery";              // percent, 0-100; null when the robot does not know
}  // namespace cache_key

}  // namespace halvane_ros2_bridge
