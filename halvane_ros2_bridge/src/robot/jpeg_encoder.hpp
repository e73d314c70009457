#pragma once

#include <vector>

#include "halvane_ros2_bridge/robot/sensor_cache.hpp"
#include "robot/test_pattern.hpp"

namespace halvane_ros2_bridge::robot {

// A libjpeg-turbo compressor kept for the life of its owner; one thread at a time.
class JpegEncoder {
 public:
  explicit JpegEncoder(int quality = 75);  // throws std::runtime_error when turbojpeg cannot start
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // A new, never-changed buffer with the JPEG file of `image` (4:2:0, baseline).
  // Throws std::runtime_error with turbojpeg's description.
  ImageBytes encode(const RgbImage& image);

 private:
  void* handle_;  // tjhandle
  int quality_;
  std::vector<unsigned char> scratch_;  // worst-case size, so turbojpeg never reallocates
};

}  // namespace halvane_ros2_bridge::robot
