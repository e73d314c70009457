#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "halvane_jpeg_camera/test_pattern.hpp"

namespace halvane_jpeg_camera {

// The bytes of one JPEG file, never changed once made: holders share it by pointer.
using JpegBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A libjpeg-turbo compressor kept for the life of its owner; one thread at a time.
class JpegEncoder {
 public:
  explicit JpegEncoder(int quality = 75);  // throws std::runtime_error when turbojpeg cannot start
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // A new, never-changed buffer with the JPEG file of `image` (4:2:0, baseline).
  // Throws std::runtime_error with turbojpeg's description.
  JpegBytes encode(const RgbImage& image);

 private:
  void* handle_;  // tjhandle
  int quality_;
  std::vector<unsigned char> scratch_;  // worst-case size, so turbojpeg never reallocates
};

}  // namespace halvane_jpeg_camera
