/*
 * Runs a background thread that draws a numbered frame, adds grain, and writes it as JPEG, raw
 * rgb8 or both. The constructor creates the writers that the options ask for, and their presence
 * later tells run which forms to publish. One pixel buffer is reused from frame to frame, and both
 * forms of a frame carry the same timestamp.
 */
#include "camera.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>

#include "halvane_jpeg_camera/jpeg_encoder.hpp"
#include "halvane_jpeg_camera/test_pattern.hpp"
#include "robot_messages.hpp"
#include "sensor_grain.hpp"

namespace halvane_robot_sim {

namespace {

namespace dds = halvane_ros2_msgs::dds;
using halvane_jpeg_camera::JpegEncoder;
using halvane_jpeg_camera::RgbImage;
using halvane_ros2_msgs::borrow;
using halvane_ros2_msgs::make_message;
using Clock = std::chrono::steady_clock;

template <class Image>
void stamp(Image& image, const msg::Time& time) {
  image.header.stamp = time;
  borrow(image.header.frame_id, camera_frame);
}

}  // namespace

Camera::Camera(const dds::Participant& participant, const CameraOptions& options) : options_(options) {
  if (options_.jpeg()) jpeg_.emplace(participant, options_.jpeg_topic, dds::qos::ros_default);
  if (options_.raw()) raw_.emplace(participant, options_.raw_topic, dds::qos::ros_default);
  // Started last, because run reads options_ and both writers without taking a lock.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Camera::run(std::stop_token stop) {
  try {
    JpegEncoder encoder(options_.quality);
    RgbImage pixels(options_.width, options_.height);
    // fps must be above 0 here; 10 fps gives a period of 0.1 s.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.fps));
    auto next = Clock::now();
    for (std::int64_t frame = 0; !stop.stop_requested(); ++frame) {
      halvane_jpeg_camera::render_test_pattern(pixels, frame);
      add_grain(pixels, options_.grain, frame);
      const msg::Time now = halvane_ros2_msgs::to_ros_time(std::chrono::system_clock::now());
      if (jpeg_) {
        const auto file = encoder.encode(pixels);
        auto image = make_message<msg::CompressedImage>();
        stamp(image, now);
        borrow(image.format, "jpeg");
        borrow(image.data, *file);
        jpeg_->write(image);
      }
      if (raw_) {
        auto image = make_message<msg::Image>();
        stamp(image, now);
        image.width = static_cast<std::uint32_t>(pixels.width);
        image.height = static_cast<std::uint32_t>(pixels.height);
        borrow(image.encoding, "rgb8");
        // Bytes per row, three a pixel with no padding: a width of 160 gives 480.
        image.step = image.width * 3;
        borrow(image.data, pixels.pixels);
        raw_->write(image);
      }
      next += period;
      if (next < Clock::now()) next = Clock::now();  // fell behind: drop the missed frames
      std::unique_lock lock(mutex_);
      // The predicate is constantly false, so only the deadline or a stop request ends the wait.
      // Passing the stop token lets a stop cut the wait short, even at a low frame rate.
      wake_.wait_until(lock, stop, next, [] { return false; });
    }
  } catch (const std::exception& e) {
    // The thread's outermost frame; odometry and battery go on without the camera.
    std::cerr << "halvane-robot-sim: camera stopped: " << e.what() << std::endl;
  }
}

}  // namespace halvane_robot_sim
