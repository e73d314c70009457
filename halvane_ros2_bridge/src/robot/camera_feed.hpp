#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <chrono>
#include <optional>
#include <string>

#include "halvane_jpeg_camera/jpeg_encoder.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/dds/wait_set.hpp"
#include "robot/deferred_warning.hpp"

namespace halvane_ros2_bridge::robot {

// The robot's camera into the sensor cache ("camera_frame"), subscribed only while the
// camera stream or keyframe capture is switched on: a camera nobody watches costs no DDS
// traffic. Driven by the spin thread.
//
// A sensor_msgs/CompressedImage in JPEG is copied once out of the DDS sample, on Cyclone's
// receive thread, into the buffer that the cache and then the Base64 encoder share. A
// sensor_msgs/Image (rgb8, bgr8, mono8) is taken by the spin thread, at most at the stream's
// frame rate, and encoded to JPEG straight from the sample; never on a receive thread, which
// carries odometry and velocity commands too.
class CameraFeed {
 public:
  using Clock = std::chrono::steady_clock;

  // `raw_topic` empty: the compressed topic. The wait set wakes the spin thread for raw images.
  // `qos` is the reader's; `on_incompatible` hears of cameras whose QoS does not match it.
  CameraFeed(const halvane_ros2_msgs::dds::Participant& participant, halvane_ros2_msgs::dds::WaitSet& wait_set,
             std::string compressed_topic, std::string raw_topic, SharedState& cfg,
             halvane_ros2_msgs::dds::Qos qos = halvane_ros2_msgs::dds::qos::sensor_subscription,
             halvane_ros2_msgs::dds::IncompatibleQos on_incompatible = {});
  ~CameraFeed();
  CameraFeed(const CameraFeed&) = delete;
  CameraFeed& operator=(const CameraFeed&) = delete;

  // Subscribes or unsubscribes as the switches in the cache say.
  void follow_switches();
  // When a raw image is next to be encoded; Clock::time_point::max() for none.
  Clock::time_point next_encode() const noexcept;
  // Encodes the newest raw image into the cache, if one has come.
  void encode_newest();
  // Writes what went wrong since the last call (on the spin thread).
  void report_problems();
  // The camera's reader while subscribed, else 0: for the graph.
  std::int32_t reader_handle() const noexcept;
  // Images kept so far (JPEG as they came, raw ones once encoded): for /diagnostics. Any thread.
  std::uint64_t frames() const noexcept { return frames_.load(std::memory_order_relaxed); }
  // The cameras the reader matches; 0 while not subscribed.
  std::size_t matched_writers() const;
  // Whether the reader exists.
  bool subscribed() const noexcept { return reader_handle() != 0; }

 private:
  void subscribe();
  void unsubscribe();
  void keep_jpeg(const halvane_ros2_msgs::msg::CompressedImage& image) noexcept;

  const halvane_ros2_msgs::dds::Participant& participant_;
  halvane_ros2_msgs::dds::WaitSet& wait_set_;
  const std::string compressed_topic_;
  const std::string raw_topic_;
  SharedState& cfg_;
  const halvane_ros2_msgs::dds::Qos qos_;
  const halvane_ros2_msgs::dds::IncompatibleQos on_incompatible_;
  Clock::duration raw_period_;
  Clock::time_point next_raw_ = Clock::time_point::max();
  bool failed_ = false;  // the reader could not be made: not again
  DeferredWarning problem_;
  std::atomic<std::uint64_t> frames_{0};  // counted on Cyclone's threads too
  std::optional<halvane_jpeg_camera::JpegEncoder> encoder_;
  std::optional<halvane_ros2_msgs::dds::Reader<halvane_ros2_msgs::msg::CompressedImage>> compressed_;
  std::optional<halvane_ros2_msgs::dds::Reader<halvane_ros2_msgs::msg::Image>> raw_;
};

}  // namespace halvane_ros2_bridge::robot
